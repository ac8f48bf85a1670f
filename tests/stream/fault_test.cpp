// Faults of the service and the network against the real stream code and its
// supervisor: each fault ends the attempt with its text, the supervisor waits
// out its back-off, and the reconnect request cuts every wait short, also a
// wait inside an attempt. Bursts stay grouped within bounded memory.
#include "stream_fixture.h"

#include <atomic>
#include <functional>

#include "delivery/delivery.h"
#include "stream/framer.h"

namespace {

// Runs the real stream code under its supervisor on a thread of its own. `attempts` counts the
// attempts begun, so a test can tell a back-off from a new attempt.
class StreamFaults : public StreamOnce {
protected:
    // The supervisor is ended first. Its thread still uses `client` and the service, and the base
    // TearDown resets the one and stops the other.
    void TearDown() override {
        end_supervisor();
        StreamOnce::TearDown();
    }

    // The supervisor over real attempts; a second of its back-off lasts a second.
    void start_supervisor(std::shared_ptr<net::HttpClient> with) {
        // A fresh stop_source for each start, because the case loop starts and ends the supervisor
        // once per case; a source that was already stopped would end the new loop at once.
        supervisor_stop = std::stop_source();
        // `with` is captured by value, so the shared client lives as long as the thread, even when
        // the caller passes a temporary such as `*untrusted`.
        loop = std::thread([this, with, token = supervisor_stop.get_token()] {
            supervise_attempts(
                app,
                [&](std::stop_token abandon) {
                    // Counted before the attempt runs, so an attempt that blocks inside its
                    // session check still counts as begun.
                    ++attempts;
                    return stream_once(app, *with, endpoint, history, data.path() / "delivered.json", abandon);
                },
                token);
        });
    }
    void end_supervisor() {
        // The stop is requested before the held session check is released. The attempt that then
        // returns meets a stopped supervisor and starts no further attempt, so the join can
        // finish.
        supervisor_stop.request_stop();
        // A session check that never answers holds the service until released.
        service.answer_session_checks_with(std::nullopt);
        // The joinable check lets this run twice: the case loop ends each supervisor itself, and
        // TearDown calls it again.
        if (loop.joinable()) loop.join();
    }

    // The wait after a first failure is 4 seconds; the reconnect request
    // starts the next attempt at once.
    void expect_back_off_cut_short(const std::string& fault) {
        const int before = attempts;
        // 1.5 s is well inside the back-off, so any new attempt in this window came too early.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(attempts, before) << fault << ": the next attempt came before the back-off";
        const auto asked = std::chrono::steady_clock::now();
        settings->reconnect_signal.notify();
        // The new attempt must come within 1 s of the request. That is less than the roughly 2.5 s
        // left of the back-off, so only the request can have started it.
        EXPECT_TRUE(eventually([&] { return attempts > before; }, 2s)) << fault;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << fault;
    }

    // Dismisses every notification still waiting for an answer, so answers do not pile up between
    // the phases of a test.
    void answer_every_notification() {
        std::vector<std::function<void(shell::NotificationAnswer)>> answers;
        {
            std::lock_guard lock(app.notifier_.mutex);
            // The callbacks are moved out under the lock and run after it is released, so none
            // runs while the notifier's mutex is held.
            answers = std::move(app.notifier_.answers);
            // A moved-from vector is valid but its contents are unspecified; clearing it makes
            // sure it is empty.
            app.notifier_.answers.clear();
        }
        for (auto& a : answers) a(shell::NotificationAnswer::Dismissed);
    }

    std::stop_source supervisor_stop;
    std::thread loop;
    // Atomic because the loop thread increments it while the test thread reads it.
    std::atomic<int> attempts{0};
};

// Repeats a 12-byte event whose lines end in CRLF until the total passes kReceiveBufferLimit. For
// example, a limit of 24 stops after three pieces, at 36 bytes. Since CRLF blank lines do not end
// an event, all of it is one frame that is too large.
std::string crlf_events_beyond_the_limit() {
    std::string s;
    while (s.size() <= kReceiveBufferLimit) s += "data: {}\r\n\r\n";
    return s;
}

}  // namespace

TEST_F(StreamFaults, EachFaultShowsItsTextThenTheBackOffGivesWayToAReconnect) {
    struct Case {
        std::string fault;
        std::function<void()> arrange;  // before the supervisor starts
        std::function<void()> connected;  // once the stream is open
        bool untrusted_ca;
        std::string text;
    };
    // An absolute plain-http address on the service's own port, used as a redirect target.
    const std::string http_redirect = "http://localhost:" + std::to_string(service.port()) + "/hop/0";
    // Each case faults an attempt and names the connection text that must follow. `arrange`
    // prepares the service before the supervisor starts; `connected` acts on the stream once it is
    // open.
    const Case cases[] = {
        {"the service drops mid-event", {},
         [&] {
             service.send("data: {\"audience\":\"half an ev");
             service.drop_streams();
         },
         false, "Connection interrupted — reconnecting"},
        {"4 MiB + 1 bytes without a separator",
         [&] { service.send_to_next_stream(std::string(kReceiveBufferLimit + 1, 'x')); }, {}, false,
         "Notification stream frame is too large"},
        {"events framed with CRLF only", [&] { service.send_to_next_stream(crlf_events_beyond_the_limit()); }, {},
         false, "Notification stream frame is too large"},
        {"a certificate of a CA the program does not trust", {}, {}, true, "Offline — reconnecting"},
        {"11 redirects", [&] { service.answer_session_checks_with(halyx_standin::SessionAnswer{302, "", "/hop/10"}); },
         {}, false, "Offline — reconnecting"},
        {"a redirect to http",
         [&] { service.answer_session_checks_with(halyx_standin::SessionAnswer{302, "", http_redirect}); }, {}, false,
         "Offline — reconnecting"},
    };
    // A client built without the service's trust file, so the service's certificate is not
    // trusted.
    auto untrusted = net::HttpClient::create();
    ASSERT_TRUE(untrusted.ok());
    sign_in();
    for (const auto& c : cases) {
        {
            // Cleared so that the audience check at the end of the case sees only this case's
            // batches.
            std::lock_guard lock(settings->audience.mutex);
            settings->audience.value.reset();
        }
        {
            std::lock_guard lock(settings->connection.mutex);
            // Several cases expect the same text; without this reset, a case could pass on the
            // text the previous case left.
            settings->connection.value = "Connecting";
        }
        if (c.arrange) c.arrange();
        start_supervisor(c.untrusted_ca ? *untrusted : client);
        if (c.connected) {
            // The `connected` step writes to an open stream, so it waits until the attempt has
            // one.
            ASSERT_TRUE(service.wait_for_open_streams(1, 10s)) << c.fault;
            c.connected();
        }
        // The generous timeout covers the faults that first need the service to send more than the
        // receive limit.
        EXPECT_TRUE(eventually([&] { return status() == c.text; }, 20s)) << c.fault << ": " << status();
        EXPECT_EQ(audience(), std::nullopt) << c.fault << ": a partial event was handled";
        expect_back_off_cut_short(c.fault);
        end_supervisor();
        // The streams are ended and the test waits for none to be open, so the next case's wait
        // for one open stream counts only its own stream.
        service.end_streams();
        ASSERT_TRUE(service.wait_for_open_streams(0, 10s));
    }
}

TEST_F(StreamFaults, RedirectsAreFollowedTenTimes) {
    sign_in();
    // Starts the redirect chain one hop later than the eleven-redirect case; the client follows
    // this chain and connects.
    service.answer_session_checks_with(halyx_standin::SessionAnswer{302, "", "/hop/9"});
    start_supervisor(client);
    EXPECT_TRUE(eventually([&] { return status() == "Notifications connected"; }, 10s)) << status();
}

TEST_F(StreamFaults, TheReconnectRequestAbandonsAnAttemptThatWaits) {
    sign_in();
    // A session check that never answers.
    service.answer_session_checks_with(halyx_standin::SessionAnswer{200, "", "", true});
    start_supervisor(client);
    ASSERT_TRUE(eventually([&] { return service.session_checks() == 1; }));
    // After a second the status is still the one set before: the attempt is waiting, not failed.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(status(), "Connecting");
    settings->reconnect_signal.notify();
    // A second check shows the request abandoned the waiting attempt and began a new one. The hold
    // is still in place, so this one waits too.
    EXPECT_TRUE(eventually([&] { return service.session_checks() == 2; }, 10s));
    // Restores the default answer, which releases the waiting check so the attempt can connect.
    service.answer_session_checks_with(std::nullopt);
    ASSERT_TRUE(eventually([&] { return status() == "Notifications connected"; }, 10s)) << status();

    // A slow drip of one byte a second keeps the stream open and shows nothing.
    const std::string event = "data: " + kBatchA + "\n\n";
    // Sends only the first three bytes, one per second. With no blank line, no event is ever
    // complete.
    for (std::size_t i = 0; i < 3; ++i) {
        service.send(event.substr(i, 1));
        std::this_thread::sleep_for(1s);
    }
    EXPECT_EQ(status(), "Notifications connected");
    EXPECT_EQ(audience(), std::nullopt);
    // Counted just before the request so that exactly one new stream request is looked for.
    const int requests = service.stream_requests();
    settings->reconnect_signal.notify();
    EXPECT_TRUE(eventually([&] { return service.stream_requests() == requests + 1; }, 10s));
    EXPECT_TRUE(eventually([&] { return status() == "Notifications connected"; }, 5s)) << status();
}

TEST_F(StreamFaults, BurstsStayGroupedWithinBoundedMemory) {
    sign_in();
    start_attempt();
    ASSERT_TRUE(service.wait_for_open_streams(1, 5s));
    // The number of ids in the delivered file, or 0 while it cannot be loaded.
    const auto delivered_entries = [&] {
        auto loaded = delivery::load_delivered(data.path() / "delivered.json");
        return loaded ? loaded->ids.size() : 0;
    };

    // 1,000 batches at once, each of two notifications with one link: one
    // native notification each.
    std::string burst;
    // Batch i holds ids b<i>-1 and b<i>-2 with the same link and unreadCount i, so the last count
    // is 999.
    for (int i = 0; i < 1000; ++i) {
        const std::string n = std::to_string(i);
        burst += R"(data: {"audience":"acct-ann","unreadCount":)" + n + R"(,"notifications":[{"id":"b)" + n +
                 R"(-1","title":"One","href":"/portal/)" + n + R"("},{"id":"b)" + n +
                 R"(-2","title":"Two","href":"/portal/)" + n + R"("}]})" + "\n\n";
    }
    // VmHWM is a high-water mark, so growth is the peak afterwards minus the peak before. An
    // earlier, higher peak hides growth up to its level.
    const long before_burst = peak_rss_kib();
    service.send(burst);
    // 2000 is 1000 batches × 2 ids.
    ASSERT_TRUE(eventually([&] { return delivered_entries() == 2000; }, 120s)) << delivered_entries();
    const long after_burst = peak_rss_kib();
    // Each batch is posted on a thread of its own once it is delivered.
    EXPECT_TRUE(posted(1000));
    {
        std::lock_guard lock(app.notifier_.mutex);
        ASSERT_EQ(app.notifier_.posted.size(), 1000u);
        // Each batch of two gives one notification counting both.
        for (const auto& n : app.notifier_.posted) EXPECT_EQ(n.title, "2 new Halyx updates");
    }
    EXPECT_EQ(unread(), std::optional<std::uint64_t>(999));
    answer_every_notification();
    const long burst_growth = after_burst - before_burst;
    std::printf("1,000 batches: peak memory grew by %ld KiB\n", burst_growth);

    // One batch of 10,000 notifications, each with its own link: one
    // notification for all of them.
    std::string big = R"(data: {"audience":"acct-ann","notifications":[)";
    // Ids m0 to m9999, each with its own title and link.
    for (int i = 0; i < 10000; ++i) {
        if (i > 0) big += ',';
        big += R"({"id":"m)" + std::to_string(i) + R"(","title":"T)" + std::to_string(i) +
               R"(","href":"/portal/items/)" + std::to_string(i) + R"("})";
    }
    big += "]}\n\n";
    const long before_big = peak_rss_kib();
    service.send(big);
    // 12000 is the 2000 ids before plus 10,000 new ones.
    ASSERT_TRUE(eventually([&] { return delivered_entries() == 12000; }, 120s)) << delivered_entries();
    const long after_big = peak_rss_kib();
    EXPECT_TRUE(posted(1001));
    {
        std::lock_guard lock(app.notifier_.mutex);
        ASSERT_EQ(app.notifier_.posted.size(), 1001u);
        EXPECT_EQ(app.notifier_.posted.back().title, "10000 new Halyx updates");
        // The latest title is T9999, that of the array's last item.
        EXPECT_EQ(app.notifier_.posted.back().body, "Latest: T9999. Open Halyx to view your updates.");
    }
    answer_every_notification();
    std::printf("10,000 notifications (%zu bytes): peak memory grew by %ld KiB\n", big.size(), after_big - before_big);
    if (kMemoryIsMeasurable) {
        // 64 * 1024 KiB is 64 MiB, checked only when no sanitizer inflates memory.
        EXPECT_LT(burst_growth, 64 * 1024);
        EXPECT_LT(after_big - before_big, 64 * 1024);
    }
    // Ending the streams lets the attempt return, and it must return without a failure.
    service.end_streams();
    auto st = outcome(30s);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->ok()) << st->error();
}
