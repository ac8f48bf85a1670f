// The command handler of the local pages.
#pragma once

#include "shell/builder.h"

namespace halyx_desktop {

// Takes the calls of the application's own page commands; false when the
// name is none of them.
bool invoke_handler(shell::App& app, shell::PageCall& call);

}  // namespace halyx_desktop
