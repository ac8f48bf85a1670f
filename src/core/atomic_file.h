// Whole-file reads and the atomic save of the application's JSON files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace halyx_desktop::atomic_file {

// The temporary sibling of a file: same directory and stem, the extension
// replaced by "tmp" ("preferences.json" gives "preferences.tmp"); a name
// without an extension gets ".tmp" appended.
std::filesystem::path temp_path(const std::filesystem::path& file);

// The whole content of a file; none when it does not exist. Any other failure
// (no permission, a directory of that name) is the file system's text.
Result<std::optional<std::string>> read_whole(const std::filesystem::path& file);

// Who may read a file the application writes.
enum class Access {
    Default,  // the process's default mode: 0666 less the umask
    Private,  // the user alone (0600), also for a file that existed with a wider mode
};

// Writes text whole to a path, creating or truncating it; the file system's
// text on failure.
Status write_whole(const std::filesystem::path& file, std::string_view text, Access access = Access::Default);

struct [[nodiscard]] SaveStatus {
    enum class Step { Write, Rename };
    std::optional<Step> failed;  // none on success
    std::string error;           // the file system's text
    explicit operator bool() const { return !failed; }
};

// Writes text whole to temp_path(file), then moves it over file with one
// rename, so the file holds either its old or its new content. Nothing is
// flushed to stable storage. After a failed rename the temporary file stays
// until the next save truncates it.
SaveStatus atomic_save(const std::filesystem::path& file, std::string_view text, Access access = Access::Default);

// Creates the directory and every missing parent with mode 0700, as the XDG
// base directory rules ask; directories that exist keep their mode. The file
// system's text on failure.
Status create_private_directories(const std::filesystem::path& dir);

}  // namespace halyx_desktop::atomic_file
