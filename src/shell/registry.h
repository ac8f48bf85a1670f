// State registered once by type and looked up by type from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace halyx_desktop::shell {

class StateRegistry {
public:
    // Stores the record; a second record of a type already registered changes
    // nothing. Returns whether this record was stored.
    template <class T>
    bool manage(std::shared_ptr<T> record) {
        std::lock_guard lock(mutex_);
        return records_.emplace(std::type_index(typeid(T)), std::move(record)).second;
    }

    template <class T>
    std::shared_ptr<T> state() const {
        std::lock_guard lock(mutex_);
        auto it = records_.find(std::type_index(typeid(T)));
        if (it == records_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::type_index, std::shared_ptr<void>> records_;
};

}  // namespace halyx_desktop::shell
