// One connection attempt of the notification stream: the session check, the
// stream request and the reading of its events.
#pragma once

#include <filesystem>
#include <stop_token>

#include "core/result.h"
#include "core/url.h"
#include "net/http_client.h"
#include "shell/shell.h"
#include "delivery/delivery.h"

namespace halyx_desktop::stream {

// Ends with success when the service closes the stream, else with the text
// to show. A stop request abandons the attempt at its current wait; what it
// returns then means nothing.
Status stream_once(shell::App& app, net::HttpClient& client, const url::Url& stream_endpoint,
                   delivery::Delivered& history, const std::filesystem::path& history_path, std::stop_token stop);

}  // namespace halyx_desktop::stream
