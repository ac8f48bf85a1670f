/*
 * Both startup-setting calls fail at once with a fixed message and change nothing.
 */
#include "main/startup.h"

namespace halyx_desktop {

Result<bool> apply_start_at_sign_in(shell::App&, bool) { return fail("Could not change the startup setting"); }

Status write_autostart_marker(const std::filesystem::path&) { return fail("not available"); }

}  // namespace halyx_desktop
