#include "commands/onboarding_commands.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "desktop/autostart.h"
#include "desktop/records.h"
#include "notifications/notification.h"
#include "onboarding/forward.h"
#include "onboarding/history.h"
#include "onboarding/onboarding.h"
#include "preferences/settings.h"
#include "service/records.h"

namespace halyx_desktop::commands {

namespace {

constexpr const char* kSignInAgain = "Sign in again to finish setup";
constexpr const char* kMarker = "autostart-configured";

std::optional<service::User> session_user(onboarding::Onboarding& state) {
    std::lock_guard lock(state.session_user.mutex);
    return state.session_user.value;
}

}  // namespace

Result<OnboardingView> onboarding_state(shell::App& app) {
    auto state = app.state<onboarding::Onboarding>();
    // 1.
    std::optional<service::User> user;
    if (state) user = session_user(*state);
    if (!user) return fail(kSignInAgain);
    OnboardingView view;
    view.name = user->name;
    // 2, 3. Any failure to read the marker's metadata counts as no marker.
    std::error_code error;
    const bool marker = std::filesystem::exists(state->dir / kMarker, error) && !error;
    if (!marker) {
        view.startAtSignIn = true;
    } else {
        auto registered = app.launch_agent().is_registered();
        view.startAtSignIn = registered.ok() && *registered;
    }
    // 4.
    auto settings = app.state<preferences::Settings>();
    view.startupManaged = settings && settings->startup_policy.has_value();
    return view;
}

Status finish_onboarding(shell::App& app, const std::string& calling_window, bool start_at_sign_in) {
    auto state = app.state<onboarding::Onboarding>();
    // 1. Taken and released before any other lock of the introduction.
    std::optional<service::User> user;
    if (state) user = session_user(*state);
    if (!user) return fail(kSignInAgain);
    // 2. The introduction stays open and active when this fails.
    auto applied = apply_start_at_sign_in(app, start_at_sign_in);
    if (!applied) return fail(applied.error());
    // 3. Held until the answer, so that two finishes never interleave their saves.
    std::lock_guard completed(state->completed.mutex);
    // 4.
    auto accounts = state->completed.value;
    accounts.insert(user->id);
    // 5.
    auto encoded = onboarding::encode_history(accounts);
    if (!encoded) return fail("Cannot save setup");
    // 6, 7.
    auto saved = onboarding::save_history(state->dir / "onboarding.json", *encoded);
    if (!saved) {
        return fail(*saved.failed == atomic_file::SaveStatus::Step::Write
                        ? "Cannot save setup. Check your app data folder."
                        : "Cannot save setup. Try again.");
    }
    // 8.
    if (!write_autostart_marker(state->dir / kMarker)) return fail("Cannot save startup preference");
    // 9.
    state->completed.value = std::move(accounts);
    // 10. Completed before active.
    {
        std::lock_guard active(state->active.mutex);
        state->active.value = false;
    }
    // 11.
    if (auto item = app.state<StartupItem>()) (void)app.tray().set_item_checked(item->id, *applied);
    // 12.
    if (!app.windows().hide(calling_window)) return fail("Cannot close setup");
    // Only a reload shows the page again (the introduction is over), so it
    // need not stay in memory meanwhile.
    (void)app.windows().unload(calling_window);
    // 13. No longer active: the main window comes forward.
    onboarding::bring_app_forward(app);
    // 14.
    return success();
}

Status test_desktop_notification(shell::App& app) {
    return notifications::spawn_notification_thread(
        app, "You\u2019re connected to Halyx",
        "Your desktop alerts will appear here, even when the Halyx window is closed.", std::nullopt);
}

Status open_notification_settings(shell::App& app) {
    // The opener's own failure is the page's business only as "it failed".
    if (!app.opener().open_url(shell::kNotificationSettingsUrl)) return fail("Open your system notification settings.");
    return success();
}

}  // namespace halyx_desktop::commands
