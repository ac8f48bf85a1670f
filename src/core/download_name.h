// The name a download is saved under: a plain file name made from the one
// the server suggests, and the numbered names tried while it is taken.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halyx_desktop::download_name {

// What a file is called when the server suggests nothing usable.
inline constexpr std::string_view kFallback = "download";
// What the web engine adds to the name for the file it writes into before
// the download is complete; that name must fit the file system too.
inline constexpr std::string_view kPartSuffix = ".wkdownload";
// The longest name saved, in bytes: the file system's limit for one name
// (NAME_MAX) less the engine's suffix.
inline constexpr std::size_t kLongest = 255 - kPartSuffix.size();

// A plain file name from the server's suggestion (UTF-8): its last part
// after any "/" or "\", control characters as "_", without leading dots or
// spaces or trailing spaces, cut to kLongest bytes at a character's end with
// its extension kept; kFallback when nothing is left.
std::string plain_file_name(std::string_view suggested);

// The name to try the nth time for a plain file name: the name itself for 0,
// then "report (1).pdf", "report (2).pdf", ... as browsers number them (a
// ".tar.gz" kept whole), the stem cut where the number would take the name
// past kLongest bytes.
std::string numbered(std::string_view name, unsigned n);

}  // namespace halyx_desktop::download_name
