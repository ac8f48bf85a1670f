// The application menu and text zoom.
#pragma once

#include "core/result.h"
#include "shell/shell.h"

namespace halyx_desktop {

// Registers the notifying application, then installs the application menu.
Status build_app_menu(shell::App& app);

}  // namespace halyx_desktop
