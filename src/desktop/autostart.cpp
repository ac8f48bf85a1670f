/*
 * Switches start at sign-in through the launch agent and then writes the marker
 * "autostart-configured" beside the settings file. The marker is written only after the agent
 * change succeeds.
 */
#include "desktop/autostart.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "preferences/settings.h"

namespace halyx_desktop {

Result<bool> apply_start_at_sign_in(shell::App& app, bool requested) {
    auto& agent = app.launch_agent();
    Status changed = requested ? agent.register_agent() : agent.remove();
    // The facility's own text is never shown.
    if (!changed) return fail("Could not change the startup setting");

    auto settings = app.state<preferences::Settings>();
    if (!settings) return fail("Could not save startup preference");
    // A missing Settings record or a failed marker write fails the call even though the agent has
    // already been changed.
    if (!write_autostart_marker(settings->path.parent_path() / "autostart-configured"))
        return fail("Could not save startup preference");
    return requested;
}

Status write_autostart_marker(const std::filesystem::path& marker) {
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    if (!out) return fail("could not write " + marker.string() + ": " + std::strerror(errno));
    out << '1';
    out.close();
    // Checked again after close, because a failure to flush the buffered '1' only shows up there.
    if (!out) return fail("could not write " + marker.string() + ": " + std::strerror(errno));
    return success();
}

}  // namespace halyx_desktop
