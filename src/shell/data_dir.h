// Where the application keeps its files for this user.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace halyx_desktop::shell {

// The per-user data directory of the application with this identifier:
// $XDG_DATA_HOME (when absolute) or ~/.local/share, then the identifier. The
// single instance keeps its lock there before the toolkit starts, so both
// derive it here, from the environment alone.
Result<std::filesystem::path> user_data_dir(const std::string& identifier);

}  // namespace halyx_desktop::shell
