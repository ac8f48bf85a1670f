#include "commands/dispatch.h"

namespace halyx_desktop {

bool invoke_handler(shell::App&, shell::PageCall&) {
    // No page command is available yet.
    return false;
}

}  // namespace halyx_desktop
