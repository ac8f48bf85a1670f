// One attempt of the notification stream against the stand-in service over
// real HTTPS, with the fake shell's cookie store as the web view's.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "fake_shell/fake_app.h"
#include "net/http_client.h"
#include "preferences/settings.h"
#include "standin/certificates.h"
#include "standin/standin.h"
#include "stream/stream_once.h"
#include "stream/supervisor.h"
#include "support/files.h"

using namespace halyx_desktop;
using namespace halyx_desktop::stream;
using namespace std::chrono_literals;

// The process's peak resident memory so far, in KiB.
inline long peak_rss_kib() {
    // VmHWM is the process's peak resident size in kB. `substr(6)` drops "VmHWM:", and `stol`
    // skips the spaces and stops before " kB". The result is 0 when the line is missing.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryIsMeasurable = false;  // the sanitizers' own memory swamps ours
#else
inline constexpr bool kMemoryIsMeasurable = true;
#endif

// One notification with an unread count of 3, the values the tests wait for.
inline const std::string kBatchA = R"({"audience":"acct-ann","unreadCount":3,"notifications":[{"id":"n1","title":"Hi"}]})";

// Starts the service, the settings and the fake app's main thread, then builds a client that
// trusts the service and an endpoint joined to the service's origin.
class StreamOnce : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(service.start(certs.path()), "");
        settings = std::make_shared<preferences::Settings>(data.path() / "preferences.json",
                                                            preferences::PreferencesMap{});
        app.manage(settings);
        app.start_main_thread();
        auto made = net::HttpClient::create(halyx_standin::read_text(service.trust_file()));
        ASSERT_TRUE(made.ok()) << made.error();
        client = *made;
        auto origin = url::parse(service.origin());
        ASSERT_TRUE(origin.ok());
        auto joined = url::join(*origin, "api/v1/notifications/desktop-stream");
        ASSERT_TRUE(joined.ok());
        endpoint = *joined;
    }
    void TearDown() override {
        // The stop is requested before the wait, because a running attempt returns only once it is
        // stopped or its stream ends.
        stop.request_stop();
        if (running.valid()) running.wait();
        client.reset();  // closes the pooled connections the service would wait for
        service.stop();
    }

    // Replaces the whole cookie store with one session cookie for localhost; an empty value leaves
    // the store empty.
    void set_cookie(const std::string& value) {
        std::lock_guard lock(app.cookies_.mutex);
        app.cookies_.cookies.clear();
        if (value.empty()) return;
        shell::Cookie c;
        c.name = halyx_standin::kSessionCookie;
        c.value = value;
        c.domain = "localhost";
        c.path = "/";
        app.cookies_.cookies.push_back(c);
    }
    void sign_in() { set_cookie(service.sign_in({"acct-ann", "Ann"})); }

    // Runs one attempt on the calling thread, using the fixture's stop token, the shared history
    // and the delivered file.
    Status attempt() { return stream_once(app, *client, endpoint, history, data.path() / "delivered.json", stop.get_token()); }
    void start_attempt() {
        // The future stays valid until `outcome` takes its result; TearDown waits on it only while
        // it is valid.
        running = std::async(std::launch::async, [this] { return attempt(); });
    }
    // Waits for a running attempt's outcome.
    std::optional<Status> outcome(std::chrono::milliseconds timeout = 10s) {
        if (running.wait_for(timeout) != std::future_status::ready) return std::nullopt;
        // `get` leaves the future invalid, so there is one outcome for each start_attempt.
        return running.get();
    }
    std::string status() {
        std::lock_guard lock(settings->connection.mutex);
        return settings->connection.value;
    }
    std::optional<std::string> audience() {
        std::lock_guard lock(settings->audience.mutex);
        return settings->audience.value;
    }
    std::optional<std::uint64_t> unread() {
        std::lock_guard lock(settings->unread.mutex);
        return settings->unread.value;
    }
    template <class F>
    bool eventually(F condition, std::chrono::milliseconds timeout = 5s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        // The condition is checked before the deadline, so a condition that becomes true exactly
        // at the deadline still passes. It is polled every 5 ms.
        while (!condition()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // Waits for the notification threads' posts: a thread still posting
    // when the test ends would touch the fake shell after it is gone.
    bool posted(std::size_t count) {
        return eventually([&] {
            std::lock_guard lock(app.notifier_.mutex);
            // Waits for an exact count; a count above the target keeps the wait failing until its
            // timeout.
            return app.notifier_.posted.size() == count;
        });
    }

    halyx_desktop::testing::TempDir certs;
    halyx_desktop::testing::TempDir data;
    halyx_standin::StandIn service;
    fake::FakeApp app;
    std::shared_ptr<preferences::Settings> settings;
    std::shared_ptr<net::HttpClient> client;
    url::Url endpoint;
    // Kept across attempts in a test, like the delivered file that stores the ids.
    delivery::Delivered history;
    std::stop_source stop;
    std::future<Status> running;
};

