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

// True when the address shows one of the shell's local pages.
bool is_local_app_url(const std::string& address);

// Opens the settings window, or brings the open one forward. Runs as a task.
void open_settings_window(shell::App& app);

}  // namespace halyx_desktop
