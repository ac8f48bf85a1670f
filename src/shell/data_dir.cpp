/*
 * Builds the path from environment variables alone, without touching the file system.
 */
#include "shell/data_dir.h"

#include <cstdlib>

namespace halyx_desktop::shell {

Result<std::filesystem::path> user_data_dir(const std::string& identifier) {
    std::filesystem::path base;
    // A relative or empty XDG_DATA_HOME is ignored: with XDG_DATA_HOME=data and HOME=/home/u, the
    // result is /home/u/.local/share/identifier.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data && data[0] == '/') {
        base = data;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::filesystem::path(home) / ".local" / "share";
    } else {
        return fail("could not find the user's data directory");
    }
    return base / identifier;
}

}  // namespace halyx_desktop::shell
