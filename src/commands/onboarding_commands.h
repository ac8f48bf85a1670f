// The introduction page's commands, once their caller check has passed.
#pragma once

#include <string>

#include "core/json_record.h"
#include "core/result.h"
#include "shell/shell.h"

namespace halyx_desktop::commands {

// The answer of onboarding_state; written compact with its keys in this order.
struct OnboardingView {
    std::string name;
    bool startAtSignIn = false;
    bool startupManaged = false;

    friend bool operator==(const OnboardingView&, const OnboardingView&) = default;
};

// The session user's name and the start-at-sign-in switch's first state.
Result<OnboardingView> onboarding_state(shell::App& app);

// Applies start at sign-in, records the session user in "onboarding.json",
// ends the introduction, hides the calling window and brings the main window
// forward. The completed lock is held from before the save to the end.
Status finish_onboarding(shell::App& app, const std::string& calling_window, bool start_at_sign_in);

// One test notification, whatever the mute, the quiet hours or the account.
Status test_desktop_notification(shell::App& app);

// Opens the system's notification settings.
Status open_notification_settings(shell::App& app);

}  // namespace halyx_desktop::commands

template <>
struct halyx_desktop::json_record::Schema<halyx_desktop::commands::OnboardingView> {
    using V = halyx_desktop::commands::OnboardingView;
    static constexpr std::string_view name = "OnboardingView";
    static constexpr auto fields = std::tuple{
        field("name", &V::name),
        field("startAtSignIn", &V::startAtSignIn),
        field("startupManaged", &V::startupManaged),
    };
};
