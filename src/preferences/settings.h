// The preferences state: the signed-in account with each account's
// preferences, the connection status, the last batch's audience and unread
// count, and the reconnect signal. Each changing field has its own lock; the
// signed-in account and the preferences map share one.
//
// Lock order where locks nest: connection before unread; Settings locks
// before Updates locks. The accounts lock is never held together with another.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "preferences/preferences.h"
#include "shell/runtime.h"

namespace halyx_desktop::preferences {

using PreferencesMap = std::map<std::string, Preferences>;

struct Accounts {
    std::optional<std::string> account;
    PreferencesMap preferences;
};

template <class T>
struct Locked {
    std::mutex mutex;
    T value;

    Locked() = default;
    explicit Locked(T v) : value(std::move(v)) {}
};

struct Settings {
    Settings(std::filesystem::path preferences_path, PreferencesMap loaded)
        : path(std::move(preferences_path)), accounts(Accounts{std::nullopt, std::move(loaded)}) {}

    const std::filesystem::path path;
    Locked<Accounts> accounts;
    Locked<std::string> connection{std::string("Connecting")};
    Locked<std::optional<std::string>> audience;
    Locked<std::optional<std::uint64_t>> unread;
    shell::WakeSignal reconnect_signal;
    const bool updates_managed = false;
    const std::optional<bool> startup_policy = std::nullopt;
};

}  // namespace halyx_desktop::preferences
