/*
 * Picks the window to raise: the introduction window while the active flag is set and that window
 * exists, and the main window otherwise. It then shows, unminimizes and focuses that window.
 */
#include "onboarding/forward.h"

#include "onboarding/onboarding.h"

namespace halyx_desktop::onboarding {

void bring_app_forward(shell::App& app) {
    auto& windows = app.windows();
    std::string target = "main";
    if (auto state = app.state<Onboarding>()) {
        bool active = false;
        {
            std::lock_guard lock(state->active.mutex);
            active = state->active.value;
        }
        if (active && windows.exists("onboarding")) target = "onboarding";
    }
    // Without an Onboarding state the target stays "main".
    if (!windows.exists(target)) return;
    // Each step is tried even when the one before failed.
    (void)windows.show(target);
    (void)windows.unminimize(target);
    (void)windows.set_focus(target);
}

}  // namespace halyx_desktop::onboarding
