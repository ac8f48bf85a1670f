// The settings page's commands, once their caller check has passed.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "core/json_record.h"
#include "core/result.h"
#include "preferences/preferences.h"
#include "shell/shell.h"

namespace halyx_desktop::commands {

// The answer of desktop_settings; written compact with its keys in this order.
struct DesktopSettingsView {
    bool alertsPaused = false;
    std::optional<std::string> user;
    preferences::Preferences preferences;
    std::string connection;
    std::optional<std::uint64_t> unread;
    bool startup = false;
    bool startupManaged = false;
    bool updatesManaged = false;
    std::string updateMessage;
    bool updateReady = false;
    bool updateBusy = false;
    std::optional<std::uint8_t> updateProgress;
    bool updateConfigured = true;
    std::string version;

    friend bool operator==(const DesktopSettingsView&, const DesktopSettingsView&) = default;
};

// The page's state query. Holds the connection, unread, update message and
// update progress locks together, in that order, while it builds the answer;
// the update check lock is only tried, so a running check never holds it up.
DesktopSettingsView desktop_settings(shell::App& app);

// Stores the signed-in account's quiet hours, grouping and automatic updates
// from the page's record (its zoom is only validated, its mute ignored),
// then applies start at sign-in.
Status save_desktop_settings(shell::App& app, const std::string& user,
                             const preferences::Preferences& sent, bool startup);

// One of the page's eight actions, named exactly. stop ends an update check's
// network waits when the application ends.
Status desktop_action(shell::App& app, const std::string& action, std::stop_token stop);

}  // namespace halyx_desktop::commands

template <>
struct halyx_desktop::json_record::Schema<halyx_desktop::commands::DesktopSettingsView> {
    using V = halyx_desktop::commands::DesktopSettingsView;
    static constexpr std::string_view name = "DesktopSettingsView";
    static constexpr auto fields = std::tuple{
        field("alertsPaused", &V::alertsPaused),
        field("user", &V::user),
        field("preferences", &V::preferences),
        field("connection", &V::connection),
        field("unread", &V::unread),
        field("startup", &V::startup),
        field("startupManaged", &V::startupManaged),
        field("updatesManaged", &V::updatesManaged),
        field("updateMessage", &V::updateMessage),
        field("updateReady", &V::updateReady),
        field("updateBusy", &V::updateBusy),
        field("updateProgress", &V::updateProgress),
        field("updateConfigured", &V::updateConfigured),
        field("version", &V::version),
    };
};
