// The notification stream's supervisor and reconnect policy.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string_view>

#include "core/result.h"
#include "core/url.h"
#include "shell/shell.h"

namespace halyx_desktop::stream {

// The wait after each attempt, in seconds.
class Backoff {
public:
    static constexpr std::uint64_t kAfterNormalEnd = 2;
    static constexpr std::uint64_t kAfterSignIn = 3;
    static constexpr std::uint64_t kMaximum = 30;

    std::uint64_t delay() const { return delay_; }
    // The service closed the stream, or the reconnect signal came.
    void reset() { delay_ = kAfterNormalEnd; }
    void failed(std::string_view text);

private:
    std::uint64_t delay_ = kAfterNormalEnd;
};

// Keeps the notification stream connected for as long as the application runs.
void run_notification_stream(shell::App& app, url::Url service, std::filesystem::path data_dir,
                             std::stop_token stop);

// One attempt, given the stop token that abandons it.
using Attempt = std::function<Status(std::stop_token)>;

// The loop of attempts and waits, raced against the settings' reconnect
// signal. A delay second lasts `second` (shorter in tests). Returns when stop
// is requested.
void supervise_attempts(shell::App& app, const Attempt& attempt, std::stop_token stop,
                        std::chrono::milliseconds second = std::chrono::seconds(1));

}  // namespace halyx_desktop::stream
