// The update state's fields for tests, each read or set under its own lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "updates/updates.h"

namespace halyx_desktop::testing {

// Each accessor holds that field's own mutex only while copying the value out, so a test never
// sees a half-written value.
inline std::string update_message(updates::Updates& u) {
    std::lock_guard lock(u.update_message.mutex);
    return u.update_message.value;
}

inline std::optional<std::uint8_t> update_progress(updates::Updates& u) {
    std::lock_guard lock(u.update_progress.mutex);
    return u.update_progress.value;
}

inline std::optional<updates::ReadyUpdate> ready_update(updates::Updates& u) {
    std::lock_guard lock(u.ready_update.mutex);
    return u.ready_update.value;
}

// Replaces any ready update under the same lock, leaving the message and progress fields as they
// are.
inline void make_ready(updates::Updates& u, const std::string& version, const std::string& package) {
    std::lock_guard lock(u.ready_update.mutex);
    u.ready_update.value = updates::ReadyUpdate{version, package};
}

}  // namespace halyx_desktop::testing
