// One attempt of the notification stream against the stand-in service over
// real HTTPS, with the fake shell's cookie store as the web view's.
#include "stream_fixture.h"

#include "stream/framer.h"

TEST_F(StreamOnce, WithoutASessionCookieNothingIsSent) {
    auto st = attempt();
    ASSERT_FALSE(st.ok());
    // With no cookie the attempt fails before sending anything, so the service sees no session
    // check.
    EXPECT_EQ(st.error(), "Sign in to receive notifications");
    EXPECT_EQ(service.session_checks(), 0);
}

TEST_F(StreamOnce, ASignedOutAnswerEndsWithSignIn) {
    set_cookie("unknown-token");
    auto st = attempt();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Sign in to receive notifications");
    // One session check and no stream request: the signed-out answer stops the attempt before the
    // stream.
    EXPECT_EQ(service.session_checks(), 1);
    EXPECT_EQ(service.stream_requests(), 0);
}

TEST_F(StreamOnce, TheSessionCheckSendsOnlyTheCookie) {
    set_cookie("unknown-token");
    (void)attempt();
    auto names = service.last_session_check_headers();
    for (const auto& n : names) {
        // The entries other than Cookie and Host describe the connection; any other header name
        // fails the test.
        EXPECT_TRUE(n == "Cookie" || n == "Host" || n == "REMOTE_ADDR" || n == "REMOTE_PORT" ||
                    n == "LOCAL_ADDR" || n == "LOCAL_PORT")
            << n;
    }
}

TEST_F(StreamOnce, TheBodyDecidesTheSessionNotTheStatus) {
    sign_in();
    // A failing status with a session body still counts as signed in.
    service.answer_session_checks_with(
        halyx_standin::SessionAnswer{500, R"({"user":{"id":"acct-ann","name":"Ann"}})"});
    start_attempt();
    ASSERT_TRUE(service.wait_for_open_streams(1, 5s));
    EXPECT_TRUE(eventually([&] { return status() == "Notifications connected"; }));
    service.end_streams();
    auto st = outcome();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->ok()) << st->error();

    // A success status whose body is not a session counts as signed out.
    service.answer_session_checks_with(halyx_standin::SessionAnswer{200, "<html>Sign in</html>"});
    auto html = attempt();
    ASSERT_FALSE(html.ok());
    EXPECT_EQ(html.error(), "Sign in to receive notifications");
}

TEST_F(StreamOnce, DeliversBatchesAndPublishesAudienceAndUnread) {
    sign_in();
    start_attempt();
    ASSERT_TRUE(service.wait_for_open_streams(1, 5s));
    // A comment line is ignored and must not end the attempt.
    service.send(": hello\n\n");
    service.send_batch(kBatchA);
    ASSERT_TRUE(eventually([&] { return unread() == std::optional<std::uint64_t>(3); }));
    EXPECT_EQ(audience(), "acct-ann");
    EXPECT_TRUE(posted(1));
    // A batch without a count clears it.
    service.send("data: {\"audience\":\"b\",\"notifications\":[]}\r\n\n");
    ASSERT_TRUE(eventually([&] { return audience() == std::optional<std::string>("b"); }));
    EXPECT_EQ(unread(), std::nullopt);
    service.end_streams();
    auto st = outcome();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->ok()) << st->error();
}

TEST_F(StreamOnce, AnEventSentByteByByteIsOneBatch) {
    sign_in();
    start_attempt();
    ASSERT_TRUE(service.wait_for_open_streams(1, 5s));
    // Iterates the std::string, so no terminating NUL is sent; the attempt has to reassemble the
    // event from single-byte sends.
    for (char byte : "data: " + kBatchA + "\r\n\n") service.send(std::string(1, byte));
    ASSERT_TRUE(eventually([&] { return unread() == std::optional<std::uint64_t>(3); }));
    EXPECT_TRUE(posted(1));
    service.end_streams();
    auto st = outcome();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->ok()) << st->error();
}

TEST_F(StreamOnce, RenewalReplacesTheCookieAndTheAttemptGoesOn) {
    sign_in();
    std::string before;
    {
        std::lock_guard lock(app.cookies_.mutex);
        before = app.cookies_.cookies.front().value;
    }
    // The next session check also renews the cookie, so the stream must be opened with the new
    // one.
    service.renew_next_check();
    start_attempt();
    ASSERT_TRUE(service.wait_for_open_streams(1, 5s));
    {
        std::lock_guard lock(app.cookies_.mutex);
        // Exactly one cookie was added, and it carries the renewed value with the service's
        // domain, path and flags.
        ASSERT_EQ(app.cookies_.added.size(), 1u);
        const auto& added = app.cookies_.added.front();
        EXPECT_EQ(added.name, halyx_standin::kSessionCookie);
        EXPECT_NE(added.value, before);
        EXPECT_EQ(added.domain, "localhost");
        EXPECT_EQ(added.path, "/");
        EXPECT_TRUE(added.secure);
        EXPECT_TRUE(added.http_only);
    }
    // The stream was opened with the renewed cookie: batches still arrive.
    service.send_batch(kBatchA);
    EXPECT_TRUE(eventually([&] { return audience().has_value(); }));
    EXPECT_TRUE(posted(1));
}

TEST_F(StreamOnce, RenewalFailuresEndTheAttempt) {
    set_cookie("unknown-token");
    // Renewal happens before the signed-out answer is acted on.
    service.add_set_cookies_to_next_check({"better-auth.session_token=fresh; Path=/"});
    auto signed_out = attempt();
    ASSERT_FALSE(signed_out.ok());
    EXPECT_EQ(signed_out.error(), "Sign in to receive notifications");
    {
        std::lock_guard lock(app.cookies_.mutex);
        ASSERT_EQ(app.cookies_.added.size(), 1u);
        EXPECT_EQ(app.cookies_.added[0].value, "fresh");
    }

    sign_in();
    // Neither cookie is a valid session cookie, so the attempt fails instead of going on.
    service.add_set_cookies_to_next_check({"theme=dark", "no-pair-here"});
    auto bad = attempt();
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Invalid renewed session cookie");
}

// The session check's body is read up to its bound and no further, however
// it is sent; a body of exactly the bound is read and decoded.
TEST_F(StreamOnce, ASessionAnswerPastItsBoundCannotBeRead) {
    using Sent = halyx_standin::SessionAnswer::Sent;
    sign_in();
    // The stream answers 204, so an attempt that passes the session check ends at once without a
    // failure.
    service.answer_streams_with(halyx_standin::StreamAnswer{204, "text/event-stream", ""});

    // A body without end is cut off at the bound: the attempt never holds
    // much more than it, whatever the service sends.
    halyx_standin::SessionAnswer endless(200, std::string(64 * 1024, ' '));
    endless.sent = Sent::Endless;
    service.answer_session_checks_with(endless);
    const long before = peak_rss_kib();
    auto st = attempt();
    const long growth = peak_rss_kib() - before;
    std::printf("a session answer without end: peak memory grew by %ld KiB\n", growth);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Cannot read Halyx session");
    if (kMemoryIsMeasurable) {
        // 16 * 1024 KiB is 16 MiB, checked only without sanitizers.
        EXPECT_LT(growth, 16 * 1024);
    }

    // Up to the bound the body is read and decoded, however it is sent.
    const std::string session = R"({"user":{"id":"acct-ann","name":"Ann"}})";
    struct Case {
        std::uint64_t size;  // the session padded with spaces
        Sent sent;
        const char* want;  // empty: signed in, the attempt went on to the stream
    };
    const Case cases[] = {
        {kSessionAnswerLimit, Sent::WithLength, ""},
        {kSessionAnswerLimit, Sent::Chunked, ""},
        {kSessionAnswerLimit + 1, Sent::WithLength, "Cannot read Halyx session"},
        {kSessionAnswerLimit + 1, Sent::Chunked, "Cannot read Halyx session"},
    };
    for (const auto& c : cases) {
        // Padded with spaces to exactly `c.size` bytes, so a body of the limit is allowed and one
        // more byte is refused.
        halyx_standin::SessionAnswer answer(200, session + std::string(c.size - session.size(), ' '));
        answer.sent = c.sent;
        service.answer_session_checks_with(answer);
        auto got = attempt();
        if (*c.want == '\0') {
            EXPECT_TRUE(got.ok()) << c.size << ": " << got.error();
        } else {
            ASSERT_FALSE(got.ok()) << c.size;
            EXPECT_EQ(got.error(), c.want) << c.size;
        }
    }
    // Only the two cases at the bound got past the session check to a stream request.
    EXPECT_EQ(service.stream_requests(), 2);
}

TEST_F(StreamOnce, JudgesTheStreamAnswer) {
    struct Case {
        int status;
        const char* content_type;
        const char* want;  // empty: ends without a failure
    };
    // The status is judged first: a 401 gives the sign-in text even with a JSON type. A 200 needs
    // the exact lower-case type, with parameters allowed; a 204 ends without a failure.
    const Case cases[] = {
        {403, "text/event-stream", "Your account needs attention — open Halyx"},
        {401, "application/json", "Sign in to receive notifications"},
        {500, "text/event-stream", "Notification service unavailable — retrying"},
        {302, "text/event-stream", "Notification service unavailable — retrying"},
        {200, "text/html", "Notification service unavailable — retrying"},
        {200, "TEXT/EVENT-STREAM", "Notification service unavailable — retrying"},
        {200, "text/event", "Notification service unavailable — retrying"},
        {200, "", "Notification service unavailable — retrying"},
        {200, "text/event-stream; charset=utf-8", ""},
        {204, "text/event-stream", ""},
    };
    sign_in();
    for (const auto& c : cases) {
        service.answer_streams_with(halyx_standin::StreamAnswer{c.status, c.content_type, ""});
        auto st = attempt();
        if (*c.want == '\0') {
            EXPECT_TRUE(st.ok()) << c.status << " " << c.content_type << ": " << st.error();
        } else {
            ASSERT_FALSE(st.ok()) << c.status << " " << c.content_type;
            EXPECT_EQ(st.error(), c.want) << c.status << " " << c.content_type;
        }
    }
}

TEST_F(StreamOnce, ABadStreamEndsTheAttemptWithoutDeliveringHalfABatch) {
    struct Case {
        std::string bytes;
        const char* want;
    };
    // The short cases begin with a complete kBatchA followed by a bad frame.
    const Case cases[] = {
        {"data: " + kBatchA + "\n\ndata: {not json\n\n", "Invalid notification payload"},
        {"data: " + kBatchA + "\n\n: \xff\xfe\n\n", "Invalid notification encoding"},
        {std::string(kReceiveBufferLimit + 1, 'x'), "Notification stream frame is too large"},
        // Blank lines written with carriage returns never end an event.
        {[] {
             std::string s;
             while (s.size() <= kReceiveBufferLimit) s += "data: {}\r\n\r\n";
             return s;
         }(),
         "Notification stream frame is too large"},
    };
    sign_in();
    for (const auto& c : cases) {
        {
            std::lock_guard lock(settings->audience.mutex);
            settings->audience.value.reset();
        }
        service.send_to_next_stream(c.bytes);
        auto st = attempt();
        ASSERT_FALSE(st.ok()) << c.want;
        EXPECT_EQ(st.error(), c.want);
        // For the short cases, kBatchA's audience must not appear either: the bad frame in the
        // same bytes ends the attempt before that batch is handled.
        if (c.bytes.size() < 1000) {
            EXPECT_EQ(audience(), std::nullopt) << c.want;
        }
    }
}

TEST_F(StreamOnce, AChangedCookieMidStreamEndsBeforeTheBatch) {
    sign_in();
    start_attempt();
    ASSERT_TRUE(service.wait_for_open_streams(1, 5s));
    // Switching the cookie to another account while the stream is open must be noticed before the
    // next batch is handled.
    set_cookie(service.sign_in({"acct-bob", "Bob"}));
    service.send_batch(kBatchA);
    auto st = outcome();
    ASSERT_TRUE(st);
    ASSERT_FALSE(st->ok());
    EXPECT_EQ(st->error(), "Session changed — reconnecting");
    EXPECT_EQ(audience(), std::nullopt);
}

TEST_F(StreamOnce, UnreachableOrUntrustedServiceIsOffline) {
    sign_in();
    auto untrusted = net::HttpClient::create();
    ASSERT_TRUE(untrusted.ok());
    // The client does not trust the service, and the failure is shown as offline.
    auto st = stream_once(app, **untrusted, endpoint, history, data.path() / "delivered.json", stop.get_token());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Offline — reconnecting");

    // Nothing listens on port 1, so the connection is refused; that is shown as offline too.
    auto closed = url::parse("https://localhost:1/api/v1/notifications/desktop-stream");
    ASSERT_TRUE(closed.ok());
    auto refused = stream_once(app, *client, *closed, history, data.path() / "delivered.json", stop.get_token());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Offline — reconnecting");
}

TEST_F(StreamOnce, AStopAbandonsAConnectedStreamAtOnce) {
    sign_in();
    start_attempt();
    ASSERT_TRUE(service.wait_for_open_streams(1, 5s));
    const auto before = std::chrono::steady_clock::now();
    stop.request_stop();
    ASSERT_TRUE(outcome(2s));
    // The stop must end an open stream within 500 ms, not wait for the service to close it.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
}

TEST_F(StreamOnce, TheReconnectSignalReconnectsAConnectedStream) {
    sign_in();
    std::thread loop([&] {
        supervise_attempts(
            app,
            [&](std::stop_token abandon) {
                return stream_once(app, *client, endpoint, history, data.path() / "delivered.json", abandon);
            },
            stop.get_token());
    });
    ASSERT_TRUE(service.wait_for_open_streams(1, 5s));
    // Waits until the first stream request is counted, so that the request after the reconnect is
    // the second.
    ASSERT_TRUE(eventually([&] { return service.stream_requests() == 1; }));
    settings->reconnect_signal.notify();
    // The reconnect ends the open stream and opens a new one at once, with no back-off.
    EXPECT_TRUE(eventually([&] { return service.stream_requests() == 2; }, 2s));
    EXPECT_TRUE(eventually([&] { return status() == "Notifications connected"; }, 2s));
    // Stops the supervisor and joins it before the fixture tears down the service the loop uses.
    stop.request_stop();
    loop.join();
}
