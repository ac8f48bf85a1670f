#include "commands/dispatch.h"

namespace halyx_desktop {

void invoke_handler(shell::App&, shell::PageCall call) {
    // The pages' commands are not available in this build; every call still
    // gets exactly one answer.
    call.reply(fail("Unknown command: " + call.command));
}

}  // namespace halyx_desktop
