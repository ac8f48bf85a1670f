// The session cookie of the main window's web view.
#pragma once

#include <string>

#include "core/result.h"
#include "shell/shell.h"

namespace halyx_desktop::stream {

// The Cookie header value of the session cookies the main window's store
// would send to the address, or a failure text.
Result<std::string> read_session(shell::App& app, const std::string& url);

}  // namespace halyx_desktop::stream
