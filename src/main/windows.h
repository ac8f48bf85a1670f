// The application's windows and their navigation rules.
#pragma once

#include "core/result.h"
#include "core/url.h"
#include "shell/shell.h"

namespace halyx_desktop {

// Builds the window "main" on the start address; navigation stays on the
// service origin.
Status build_main_window(shell::App& app, const url::Url& start, const url::Origin& origin,
                         bool visible);

}  // namespace halyx_desktop
