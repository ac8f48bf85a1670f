// The notification stream's supervisor and reconnect policy.
#pragma once

#include <filesystem>
#include <stop_token>

#include "core/url.h"
#include "shell/shell.h"

namespace halyx_desktop::stream {

// Keeps the notification stream connected for as long as the application runs.
void run_notification_stream(shell::App& app, url::Url service, std::filesystem::path data_dir,
                             std::stop_token stop);

}  // namespace halyx_desktop::stream
