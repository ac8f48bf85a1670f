#pragma once

#include "shell/shell.h"

namespace halyx_desktop::onboarding {

// Brings the application to the front: the introduction window while the
// introduction is active, the main window otherwise.
void bring_app_forward(shell::App& app);

}  // namespace halyx_desktop::onboarding
