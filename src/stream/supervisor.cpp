#include "stream/supervisor.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "core/certificates.h"
#include "desktop/tray.h"
#include "net/http_client.h"
#include "preferences/settings.h"
#include "delivery/delivery.h"
#include "stream/stream_once.h"

namespace halyx_desktop::stream {

namespace {

constexpr const char* kReconnecting = "Reconnecting";
// What an attempt that threw shows, and whose fault the report names.
constexpr const char* kAttemptFault = "Connection interrupted — reconnecting";
constexpr const char* kAttemptFaultOf = "an attempt of the notification stream";

}  // namespace

void Backoff::failed(std::string_view text) {
    if (text.substr(0, 7) == "Sign in")
        delay_ = kAfterSignIn;
    else
        delay_ = std::min(delay_ * 2, kMaximum);
}

void supervise_attempts(shell::App& app, const Attempt& attempt, std::stop_token stop,
                        std::chrono::milliseconds second) {
    auto settings = app.state<preferences::Settings>();
    if (!settings) return;
    auto& signal = settings->reconnect_signal;
    Backoff backoff;
    while (!stop.stop_requested()) {
        std::stop_source abandon;
        std::stop_callback forward(stop, [&abandon] { abandon.request_stop(); });
        std::atomic<bool> signalled{false};
        // An attempt that throws (memory running out) is reported like any
        // task's fault and counts as a failed attempt: the stream goes on.
        Status outcome = fail(kAttemptFault);
        shell::run_reporting_faults(kAttemptFaultOf, [&] {
            // The attempt runs here; a watcher abandons it when the signal
            // comes. The watcher waits on its own stop token, which its
            // destructor requests before joining it, so it ends with the
            // attempt however the attempt ends.
            std::jthread watcher([&](std::stop_token attempt_over) {
                if (signal.wait(attempt_over) == shell::WakeSignal::Wake::Signalled) {
                    signalled = true;
                    abandon.request_stop();
                }
            });
            outcome = attempt(abandon.get_token());
        });
        if (stop.stop_requested()) return;

        if (signalled) {
            // Nothing of an abandoned attempt is reported.
            set_connection_status(app, kReconnecting);
            backoff.reset();
            continue;
        }
        if (outcome) {
            backoff.reset();
        } else {
            set_connection_status(app, outcome.error());
            backoff.failed(outcome.error());
        }

        const auto wait = second * static_cast<std::int64_t>(backoff.delay());
        switch (signal.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(wait), stop)) {
            case shell::WakeSignal::Wake::Signalled:
                set_connection_status(app, kReconnecting);
                backoff.reset();
                break;
            case shell::WakeSignal::Wake::TimedOut:
                break;
            case shell::WakeSignal::Wake::Stopped:
                return;
        }
    }
}

void run_notification_stream(shell::App& app, url::Url service, std::filesystem::path data_dir,
                             std::stop_token stop) {
    // 1. The stream endpoint: a relative path, appended to the root path.
    auto endpoint = url::join(service, "api/v1/notifications/desktop-stream");
    // 2. One client for every attempt.
    auto client = net::HttpClient::create(embedded_dev_certificates());
    if (!endpoint || !client) {
        set_connection_status(app, "Could not start notification connection");
        return;
    }
    // 3. The delivered history, once.
    const auto history_path = data_dir / "delivered.json";
    auto history = delivery::load_delivered(history_path);
    if (!history) {
        set_connection_status(app, "Cannot read notification history — restart after checking app data");
        return;
    }
    // 4. The loop; the first attempt starts at once.
    supervise_attempts(
        app,
        [&](std::stop_token abandon) {
            return stream_once(app, **client, *endpoint, *history, history_path, abandon);
        },
        stop);
}

}  // namespace halyx_desktop::stream
