// Replacing the installed program file with a new one.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/result.h"

namespace halyx_desktop::shell {

// A look at the new file, written whole and closed, with the old file's
// permission bits, at its own path in the old file's directory, before it
// takes the old file's place; a failure leaves the old file as it was.
using NewFileCheck = std::function<Status(const std::filesystem::path& new_file)>;

// Replaces the file at path (a symbolic link's target, not the link) with
// content so that the path names either the old file or the whole new one:
// the content is written to a new sibling in the same directory, flushed to
// disk, given the old file's permission bits, passed to check (when given)
// and renamed over the old file. A running program keeps its old file open,
// so it may replace itself. On failure the old file is untouched and the
// sibling is removed; the text is the file system's, or the check's.
Status replace_file(const std::filesystem::path& path, std::string_view content, const NewFileCheck& check = {});

// The same with the whole content of the open file source, read from its
// start: what puts back a program file that was held open before an update
// replaced it.
Status replace_file(const std::filesystem::path& path, int source);

// Removes the new siblings of the file at path that replacements left when
// the program ended in the middle of one: exactly the names replace_file
// gives them, and only regular files of this user's; nothing else beside it.
// Only for a caller that knows no replacement of that file runs meanwhile.
void remove_left_siblings(const std::filesystem::path& path);

}  // namespace halyx_desktop::shell
