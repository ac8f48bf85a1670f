// The application's windows and their navigation rules.
#pragma once

#include <string>

#include "core/result.h"
#include "core/url.h"
#include "shell/shell.h"

namespace halyx_desktop {

// Builds the window "main" on the start address; navigation stays on the
// service origin.
Status build_main_window(shell::App& app, const url::Url& start, const url::Origin& origin,
                         bool visible);

// The settings and introduction windows as they are built.
shell::WindowSpec settings_window_spec();
shell::WindowSpec onboarding_window_spec();

// The main window's navigation rule: true loads the address in place. Any
// other http, https or mailto address goes to the system's default handler,
// when hand_on allows it.
bool on_main_navigation(shell::App& app, const url::Origin& service, const std::string& address,
                        bool hand_on = true);

// The main window never opens a window of its own; http, https and mailto
// addresses go to the system's default handler instead.
shell::NewWindowAnswer on_main_new_window(shell::App& app, const std::string& address);

// The local pages' answer to a new window: always no, and nothing else.
shell::NewWindowAnswer deny_new_window(const std::string& address);

// True when the address shows one of the shell's local pages: any address
// under the local-page scheme, the same test as the built-in commands'.
bool is_local_app_url(const std::string& address);

// The close handler of "main" and "onboarding": hides the window instead.
void hide_instead_of_close(shell::App& app, const std::string& label, shell::WindowEvent& event);

// Opens the settings window, or brings the open one forward. Runs as a task.
void open_settings_window(shell::App& app);

}  // namespace halyx_desktop
