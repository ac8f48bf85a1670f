/*
 * Decides after each session check whether the introduction window opens, and manages that window.
 * maybe_show_onboarding records the signed-in account and the session user in the Onboarding
 * state, then opens the window unless that account already finished the introduction.
 * open_onboarding_window needs a stored session user, and it sets the active flag that
 * bring_app_forward reads to choose the introduction over the main window. close_onboarding clears
 * the account, the session user and the flag, then hides and unloads the window.
 */
#include "onboarding/flow.h"

#include "desktop/app_menu.h"
#include "desktop/tray.h"
#include "desktop/windows.h"
#include "onboarding/forward.h"
#include "onboarding/onboarding.h"
#include "preferences/alerts.h"

namespace halyx_desktop::onboarding {

// Every lock below is taken alone and released before any window work or
// call into another part of the application.

Status maybe_show_onboarding(shell::App& app, const service::User& user) {
    // An account that must change its password is treated like a signed-out one: close_onboarding
    // also clears the signed-in account.
    if (user.mustChangePassword) {
        close_onboarding(app);
        return success();
    }
    // This returns early when the account is unchanged, so repeated checks for the same user keep
    // the audience, unread count and zoom.
    preferences::set_signed_in_account(app, user.id);
    auto state = app.state<Onboarding>();
    if (!state) return success();

    bool changed = false;
    {
        std::lock_guard lock(state->session_user.mutex);
        // Only ids are compared; an empty session user, as after a sign-out, counts as a change.
        changed = !state->session_user.value || state->session_user.value->id != user.id;
    }
    bool completed = false;
    {
        std::lock_guard lock(state->completed.mutex);
        completed = state->completed.value.count(user.id) > 0;
    }
    {
        std::lock_guard lock(state->session_user.mutex);
        // The user is stored even for a finished account, so the tray's "Getting started" can
        // still open the window.
        state->session_user.value = user;
    }
    // A finished account never gets the window on its own, even right after switching to it.
    if (completed) return success();
    if (changed) return open_onboarding_window(app);
    // Same user again: a hidden introduction stays hidden.
    if (!app.windows().exists("onboarding")) return open_onboarding_window(app);
    return success();
}

Status open_onboarding_window(shell::App& app) {
    auto state = app.state<Onboarding>();
    // The same text covers a missing Onboarding state and a missing session user.
    if (!state) return fail("Sign in to Halyx to open the introduction");
    {
        std::lock_guard lock(state->session_user.mutex);
        if (!state->session_user.value) return fail("Sign in to Halyx to open the introduction");
    }
    // Set before the window work, so a failure below leaves the flag set.
    {
        std::lock_guard lock(state->active.mutex);
        state->active.value = true;
    }
    auto& windows = app.windows();
    if (windows.exists("onboarding")) {
        // The reload comes before the show, so a page that close_onboarding unloaded is loaded
        // again before it appears.
        if (!windows.reload("onboarding")) return fail("Cannot reload desktop setup");
        if (!windows.show("onboarding")) return fail("Cannot open desktop setup");
        (void)windows.set_focus("onboarding");
    } else {
        if (Status st = windows.build(onboarding_window_spec()); !st)
            return fail("Cannot open desktop setup: " + st.error());
        // A new window gets the current zoom, and its close events hide it rather than destroy it.
        apply_zoom(app);
        auto* handle = &app;
        (void)windows.on_window_event("onboarding", [handle](shell::WindowEvent& event) {
            hide_instead_of_close(*handle, "onboarding", event);
        });
    }
    // The main window is hidden so that only the introduction shows.
    if (windows.exists("main")) (void)windows.hide("main");
    return success();
}

void open_introduction(shell::App& app) {
    if (Status st = open_onboarding_window(app); !st) {
        // The Status has no caller to reach, so the error goes to the connection status instead.
        set_connection_status(app, st.error());
        bring_app_forward(app);
    }
}

void close_onboarding(shell::App& app) {
    preferences::set_signed_in_account(app, std::nullopt);
    auto state = app.state<Onboarding>();
    if (!state) return;
    {
        std::lock_guard lock(state->session_user.mutex);
        state->session_user.value.reset();
    }
    bool was_active = false;
    {
        std::lock_guard lock(state->active.mutex);
        // The flag is read and cleared under one lock, so only one caller sees it as active.
        was_active = state->active.value;
        state->active.value = false;
    }
    auto& windows = app.windows();
    if (!windows.exists("onboarding")) return;
    auto visible = windows.is_visible("onboarding");
    const bool was_visible = visible && *visible;
    (void)windows.hide("onboarding");
    // Nothing shows the page again before it is reloaded (the introduction is
    // no longer active), so it need not stay in memory meanwhile.
    (void)windows.unload("onboarding");
    // Only then was the main window hidden by open_onboarding_window; with the flag now cleared,
    // bring_app_forward picks the main window.
    if (was_active && was_visible) bring_app_forward(app);
}

}  // namespace halyx_desktop::onboarding
