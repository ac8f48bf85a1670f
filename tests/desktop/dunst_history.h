// What the test's dunst has shown.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace halyx_desktop::testing {

// Summary and body, as the user reads it (the message after the bold
// summary, read as Pango markup), of everything dunst has shown, newest first.
// Closes every open notification first, so that all are in the history.
std::vector<std::pair<std::string, std::string>> dunst_history();

}  // namespace halyx_desktop::testing
