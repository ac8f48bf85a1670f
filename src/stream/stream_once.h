// One connection attempt of the notification stream: the session check, the
// stream request and the reading of its events.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>

#include "core/result.h"
#include "core/url.h"
#include "net/http_client.h"
#include "shell/shell.h"
#include "delivery/delivery.h"

namespace halyx_desktop::stream {

// The most bytes the session check's answer may have: a session record is a
// few hundred bytes, and a longer answer is not read on.
inline constexpr std::uint64_t kSessionAnswerLimit = 1024 * 1024;

// Ends with success when the service closes the stream, else with the text
// to show. A stop request abandons the attempt at its current wait; what it
// returns then means nothing.
Status stream_once(shell::App& app, net::HttpClient& client, const url::Url& stream_endpoint,
                   delivery::Delivered& history, const std::filesystem::path& history_path, std::stop_token stop);

}  // namespace halyx_desktop::stream
