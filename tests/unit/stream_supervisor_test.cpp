#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <new>
#include <stdexcept>
#include <thread>

#include "fake_shell/fake_app.h"
#include "preferences/settings.h"
#include "stream/supervisor.h"
#include "support/files.h"
#include "support/process.h"

using namespace halyx_desktop;
using namespace halyx_desktop::stream;
using namespace std::chrono_literals;

TEST(Backoff, WaitsAsThePolicySays) {
    struct Case {
        std::vector<const char*> outcomes;  // nullptr: the service closed the stream
        std::vector<std::uint64_t> waits;
    };
    const char* offline = "Offline — reconnecting";
    const char* sign_in = "Sign in to receive notifications";
    const Case cases[] = {
        {{offline, offline, offline, offline, offline, offline}, {4, 8, 16, 30, 30, 30}},
        {{sign_in, sign_in}, {3, 3}},
        {{sign_in, offline, offline, offline, offline}, {3, 6, 12, 24, 30}},
        {{nullptr, offline}, {2, 4}},
        {{offline, offline, offline, offline, nullptr, offline}, {4, 8, 16, 30, 2, 4}},
        {{offline, offline, offline, offline, "Connection interrupted — reconnecting"}, {4, 8, 16, 30, 30}},
        // Only the first seven bytes count.
        {{"Sign in again to finish setup", "Sign-in failed"}, {3, 6}},
    };
    for (const auto& c : cases) {
        Backoff b;
        std::vector<std::uint64_t> waits;
        for (const char* outcome : c.outcomes) {
            if (outcome) b.failed(outcome);
            else b.reset();
            waits.push_back(b.delay());
        }
        EXPECT_EQ(waits, c.waits);
    }
}

namespace {

// Runs the supervisor over scripted attempts; a "second" lasts 50 ms.
class Supervisor : public ::testing::Test {
protected:
    void SetUp() override {
        settings = std::make_shared<preferences::Settings>("/nonexistent/preferences.json",
                                                            preferences::PreferencesMap{});
        app.manage(settings);
    }
    void TearDown() override {
        if (!loop.joinable()) return;
        EXPECT_TRUE(stops_within(5s)) << "the supervisor did not return after the stop";
        EXPECT_FALSE(escaped) << "an exception left the supervisor";
    }

    void run(std::function<Status(std::stop_token)> attempt, std::chrono::milliseconds second = 50ms) {
        loop = std::thread([this, attempt, second] {
            loop_id = gettid();
            try {
                supervise_attempts(
                    app,
                    [this, attempt](std::stop_token abandon) {
                        {
                            std::lock_guard lock(mutex);
                            starts.push_back(std::chrono::steady_clock::now());
                        }
                        return attempt(abandon);
                    },
                    stop.get_token(), second);
            } catch (...) {
                escaped = true;
            }
            returned = true;
        });
    }
    // Stops the supervisor and joins it, waiting at most timeout for it to
    // return. A supervisor that is stuck waiting for the end of an attempt's
    // watcher is freed by a reconnect request, so that a failing test still
    // ends; anything else stuck ends the test program.
    bool stops_within(std::chrono::milliseconds timeout) {
        stop.request_stop();
        const bool in_time = halyx_desktop::testing::wait_until([this] { return returned.load(); }, timeout);
        if (!in_time) {
            settings->reconnect_signal.notify();
            if (!halyx_desktop::testing::wait_until([this] { return returned.load(); }, 5s)) {
                std::fprintf(stderr, "the supervisor is stuck for good\n");
                std::abort();
            }
        }
        loop.join();
        return in_time;
    }
    std::size_t attempts() {
        std::lock_guard lock(mutex);
        return starts.size();
    }
    bool wait_for_attempts(std::size_t n, std::chrono::milliseconds timeout = 5s) {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (attempts() < n) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    std::string status() {
        std::lock_guard lock(settings->connection.mutex);
        return settings->connection.value;
    }

    fake::FakeApp app;
    std::shared_ptr<preferences::Settings> settings;
    std::stop_source stop;
    std::thread loop;
    std::atomic<pid_t> loop_id{0};
    std::atomic<bool> returned{false};
    std::atomic<bool> escaped{false};
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> starts;
};

// Blocks like a connected stream until abandoned.
Status connected(std::stop_token abandon) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, abandon, [] { return false; });
    return fail("abandoned attempts report nothing");
}

}  // namespace

TEST_F(Supervisor, FailuresGrowTheWaitAndShowTheirText) {
    run([](std::stop_token) { return Status(fail("Offline — reconnecting")); });
    ASSERT_TRUE(wait_for_attempts(3));
    EXPECT_EQ(status(), "Offline — reconnecting");
    std::lock_guard lock(mutex);
    auto gap = [&](int i) { return starts[i] - starts[i - 1]; };
    EXPECT_GE(gap(1), 200ms);  // 4 "seconds"
    EXPECT_GE(gap(2), 400ms);  // 8
}

// An attempt that throws (memory running out, a fault of ours) is a failed
// attempt: reported on standard error, shown, backed off and tried again;
// and the supervisor still returns when stopped.
TEST_F(Supervisor, AnAttemptThatThrowsIsReportedAndRetriedAfterTheBackOff) {
    ::testing::internal::CaptureStderr();
    std::atomic<int> n{0};
    run([&](std::stop_token abandon) -> Status {
        switch (++n) {
            case 1: throw std::bad_alloc();
            case 2: throw std::runtime_error("no room for the batch");
            case 3: throw 42;
            default: return connected(abandon);
        }
    });
    const bool fourth = wait_for_attempts(4, 5s);
    const std::string reports = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(fourth) << "attempts: " << attempts();
    EXPECT_EQ(status(), "Connection interrupted — reconnecting");
    for (const char* report : {"an attempt of the notification stream failed: std::bad_alloc\n",
                               "an attempt of the notification stream failed: no room for the batch\n",
                               "an attempt of the notification stream failed: unknown exception\n"})
        EXPECT_NE(reports.find(report), std::string::npos) << reports;
    {
        std::lock_guard lock(mutex);
        auto gap = [&](int i) { return starts[i] - starts[i - 1]; };
        EXPECT_GE(gap(1), 200ms);  // 4 "seconds", as after any other failure
        EXPECT_GE(gap(2), 400ms);  // 8
        EXPECT_GE(gap(3), 800ms);  // 16
    }
    EXPECT_TRUE(stops_within(2s)) << "the supervisor did not return after the stop";
}

TEST_F(Supervisor, ReconnectSignalAbandonsAConnectedAttemptAndRetriesAtOnce) {
    run(connected);
    ASSERT_TRUE(wait_for_attempts(1));
    settings->reconnect_signal.notify();
    ASSERT_TRUE(wait_for_attempts(2, 1s));
    EXPECT_EQ(status(), "Reconnecting");
}

TEST_F(Supervisor, ReconnectSignalCutsTheWaitShort) {
    std::atomic<int> n{0};
    run([&](std::stop_token) {
        // Four failures make the wait 30 "seconds" (1.5 s).
        return ++n <= 5 ? Status(fail("Offline — reconnecting")) : Status(fail("Sign in later"));
    });
    ASSERT_TRUE(wait_for_attempts(5, 10s));
    std::this_thread::sleep_for(100ms);
    const auto before = std::chrono::steady_clock::now();
    settings->reconnect_signal.notify();
    ASSERT_TRUE(wait_for_attempts(6, 1s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST_F(Supervisor, TwoQuickRequestsReconnectTwice) {
    std::atomic<int> n{0};
    // Long "seconds": the requests must come while the wait after the first
    // attempt lasts, on a busy machine too.
    run(
        [&](std::stop_token abandon) {
            if (++n == 1) return Status(fail("Offline — reconnecting"));
            return connected(abandon);
        },
        500ms);
    ASSERT_TRUE(wait_for_attempts(1));
    // Now in the 4 "second" wait: the failure is shown, and the loop waits.
    ASSERT_TRUE(halyx_desktop::testing::wait_until([&] { return status() == "Offline — reconnecting"; }, 10s));
    ASSERT_TRUE(halyx_desktop::testing::wait_blocked(loop_id));
    settings->reconnect_signal.notify();
    settings->reconnect_signal.notify();
    // The first wakes the wait, the second is held and abandons the next
    // attempt at once; the third attempt stays connected.
    ASSERT_TRUE(wait_for_attempts(3, 1s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(attempts(), 3u);
    EXPECT_EQ(status(), "Reconnecting");
}

TEST_F(Supervisor, ANormalEndKeepsTheStatusAndWaitsTwo) {
    run([](std::stop_token) { return Status(success()); });
    ASSERT_TRUE(wait_for_attempts(2, 2s));
    std::lock_guard lock(mutex);
    EXPECT_GE(starts[1] - starts[0], 100ms);
    EXPECT_EQ(settings->connection.value, "Connecting");
}

TEST_F(Supervisor, TheTaskStartsItsFirstAttemptAtOnce) {
    app.start_main_thread();  // answers the cookie reads: no session cookie
    std::thread task([this] {
        run_notification_stream(app, *url::parse("https://halyx.test/"), "/nonexistent", stop.get_token());
    });
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (status() != "Sign in to receive notifications" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(status(), "Sign in to receive notifications");
    stop.request_stop();
    task.join();
}
