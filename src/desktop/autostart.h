// Start at sign-in and the marker "autostart-configured".
#pragma once

#include <filesystem>

#include "core/result.h"
#include "shell/shell.h"

namespace halyx_desktop {

// Turns start at sign-in on or off; returns the applied state.
Result<bool> apply_start_at_sign_in(shell::App& app, bool requested);

// Writes "1" to the marker file, creating or truncating it.
Status write_autostart_marker(const std::filesystem::path& marker);

}  // namespace halyx_desktop
