/*
 * Serves the settings page's three commands. desktop_settings builds one DesktopSettingsView from
 * the Settings and Updates records, the account's preferences, the launch agent and the
 * application context. save_desktop_settings validates the page's record, stores five of its
 * fields through the account update, then applies start at sign-in and refreshes the tray.
 * desktop_action picks one action by exact name. All three read shared state through app.state
 * lookups, and a missing record is handled per command.
 */
#include "commands/settings_commands.h"

#include <filesystem>
#include <memory>
#include <mutex>

#include "context/context.h"
#include "desktop/app_menu.h"
#include "desktop/autostart.h"
#include "desktop/records.h"
#include "desktop/tray.h"
#include "notifications/notification.h"
#include "onboarding/forward.h"
#include "preferences/alerts.h"
#include "preferences/settings.h"
#include "preferences/store.h"
#include "updates/updates.h"

namespace halyx_desktop::commands {

using preferences::Preferences;
using preferences::Settings;
using updates::Updates;

DesktopSettingsView desktop_settings(shell::App& app) {
    // The pages open only after set-up registered the records; without one
    // the answer shows its initial values.
    auto settings = app.state<Settings>();
    // The fallback record is built here and never registered with the app, so its locks and values
    // belong to this call alone.
    if (!settings) settings = std::make_shared<Settings>(std::filesystem::path(), preferences::PreferencesMap{});
    auto updates = app.state<Updates>();
    if (!updates) updates = std::make_shared<Updates>();

    DesktopSettingsView view;
    // 1. Each of these takes and releases the account lock by itself.
    view.alertsPaused = preferences::alerts_suppressed(preferences::current_preferences(app), app.clock());
    view.user = preferences::signed_in_account(app);
    view.preferences = preferences::current_preferences(app);
    // 2, 3.
    std::unique_lock connection(settings->connection.mutex);
    view.connection = settings->connection.value;
    std::unique_lock unread(settings->unread.mutex);
    view.unread = settings->unread.value;
    // 4. Any failure of the query reads as "not registered".
    auto registered = app.launch_agent().is_registered();
    // ok() is tested before the value is read, so an error from the query gives false, not a read
    // of a failed result.
    view.startup = registered.ok() && *registered;
    // 5.
    view.updatesManaged = settings->updates_managed;
    view.startupManaged = settings->startup_policy.has_value();
    // 6.
    std::unique_lock message(updates->update_message.mutex);
    view.updateMessage = updates->update_message.value;
    // 7.
    view.updateReady = updates::update_ready(app);
    // 8. Only tried: a running check holds it for its whole run.
    if (updates->check_lock.try_lock()) {
        updates->check_lock.unlock();
        view.updateBusy = false;
    } else {
        view.updateBusy = true;
    }
    // 9.
    std::unique_lock progress(updates->update_progress.mutex);
    view.updateProgress = updates->update_progress.value;
    // 10.
    view.updateConfigured = true;
    view.version = app.context().identity.version.to_string();
    // 11.
    progress.unlock();
    message.unlock();
    unread.unlock();
    connection.unlock();
    return view;
}

Status save_desktop_settings(shell::App& app, const std::string& user, const Preferences& sent, bool startup) {
    // 1, 2. The record as the page sent it, zoom included, though its zoom is
    // not stored.
    if (Status st = preferences::validate_preferences(sent); !st) return st;
    // 3-9. The account lock is held from the account check until memory
    // follows the file.
    Status saved = preferences::update_account_preferences(app, user, [&](Preferences& record) {
        // Only these five fields reach the stored record; the sent zoom and mute never overwrite
        // the stored ones.
        record.quietEnabled = sent.quietEnabled;
        record.quietStart = sent.quietStart;
        record.quietEnd = sent.quietEnd;
        record.groupUpdates = sent.groupUpdates;
        record.autoUpdates = sent.autoUpdates;
    });
    if (!saved) return saved;
    // 10. The preferences stay saved when this fails.
    auto applied = apply_start_at_sign_in(app, startup);
    // The preferences were already written by this point, so an error here leaves the new
    // preferences stored.
    if (!applied) return fail(applied.error());
    // 11.
    if (auto item = app.state<StartupItem>()) (void)app.tray().set_item_checked(item->id, *applied);
    // 12, 13.
    refresh_tray(app);
    return success();
}

// Names are compared exactly, and the first match wins; any other text, including an empty one,
// gets the "Unknown desktop action" failure.
Status desktop_action(shell::App& app, const std::string& action, std::stop_token stop) {
    if (action == "mute") return preferences::set_mute(app, 3600);
    // Resume is the same mute call with zero.
    if (action == "resume") return preferences::set_mute(app, 0);
    if (action == "test")
        return notifications::spawn_notification_thread(app, "Halyx notifications are ready",
                                                        "This is a test alert from your desktop app.",
                                                        std::nullopt);
    if (action == "open") {
        onboarding::bring_app_forward(app);
        return success();
    }
    if (action == "reconnect") {
        // Without a Settings record, nothing is signalled, but the action still succeeds.
        if (auto settings = app.state<Settings>()) settings->reconnect_signal.notify();
        return success();
    }
    if (action == "reset_zoom") {
        auto account = preferences::signed_in_account(app);
        if (!account) return fail("Sign in to reset your text size");
        // apply_zoom runs only after the stored zoom was reset, so a failed reset leaves the shown
        // zoom as it was.
        if (Status st = preferences::reset_zoom_preference(app, *account); !st) return st;
        apply_zoom(app);
        return success();
    }
    // Only the update check receives the stop token; the other actions cannot be stopped once
    // started.
    if (action == "check_update") return updates::check_for_update(app, stop);
    if (action == "install_update") return updates::install_ready_update(app);
    return fail("Unknown desktop action");
}

}  // namespace halyx_desktop::commands
