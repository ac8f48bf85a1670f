// The command handler of the local pages.
#pragma once

#include "shell/builder.h"

namespace halyx_desktop {

// Answers every command that a page sends through the command bridge.
void invoke_handler(shell::App& app, shell::PageCall call);

}  // namespace halyx_desktop
