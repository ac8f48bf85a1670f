// Reading the main window's cookie store from a desktop test.
//
// A read fails when the store does not answer within its limit of about a
// second. Its first answer waits for WebKit's network process to start, which
// on a busy machine can take longer than that; the program then reads again
// later. These read again the same way until one is answered.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/result.h"
#include "shell/shell.h"

namespace halyx_desktop::testing {

// The store's cookies for the URL. On the main thread, which the store
// answers on: the loop turns while it waits. The last failure when no read
// was answered within the limit.
Result<std::vector<shell::Cookie>> read_cookies_when_answered(
    shell::App& app, const std::string& url, std::chrono::milliseconds limit = std::chrono::seconds(90));

// The session's Cookie header for the URL, as the stream reads it. Off the
// main thread, while the application's loop runs.
Result<std::string> read_session_when_answered(shell::App& app, const std::string& url,
                                               std::chrono::milliseconds limit = std::chrono::seconds(90));

}  // namespace halyx_desktop::testing
