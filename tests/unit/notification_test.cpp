/*
 * Tests the notification path: version-4 identifiers from `format_uuid_v4` and `random_uuid_v4`,
 * posting through `spawn_notification_thread` to the fake notifier, and what a click or dismissal
 * on a posted notification does. `NotificationFixture` supplies the application and the helpers
 * `posted`, `answer`, `wait_for`, `count_calls`, `set_audience`, `set_session` and `main_url`.
 * Posting runs on its own thread, so each test polls with `wait_for` before it reads the
 * notifier's records under their mutex. A click navigates the main window only when the target's
 * audience and session cookie still match the stored ones; every click brings the application
 * forward.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "notifications/notification.h"
#include "unit/notification_fixture.h"

using namespace halyx_desktop;
using namespace halyx_desktop::test_support;
using notifications::NotificationTarget;
using shell::NotificationAnswer;

// Adds nothing to the fixture; it only names the `TEST_F` group.
class NotificationTest : public NotificationFixture {};


TEST(Uuid, SetsTheVersionAndVariantBits) {
    // All-ones and all-zero inputs show that the version and variant bits are forced whatever the
    // random bytes are. With all ones, byte 6 goes from 0xFF to 0x4F and byte 8 to 0xBF; with
    // zeros they become 0x40 and 0x80.
    std::array<std::uint8_t, 16> ones;
    ones.fill(0xFF);
    EXPECT_EQ(notifications::format_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    EXPECT_EQ(notifications::format_uuid_v4({}), "00000000-0000-4000-8000-000000000000");
    auto a = notifications::random_uuid_v4();
    auto b = notifications::random_uuid_v4();
    // Both results must hold a value before they are dereferenced for the comparison.
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
}

TEST_F(NotificationTest, PostsFromItsOwnNamedThreadWithAFreshIdentifier) {
    ASSERT_TRUE(notifications::spawn_notification_thread(app, "Title", "Body", std::nullopt));
    ASSERT_TRUE(notifications::spawn_notification_thread(app, "Second", "", std::nullopt));
    // Both threads post concurrently, so the order in `posted` is not fixed; the checks below
    // index by title instead of by position.
    ASSERT_TRUE(wait_for([&] { return posted() == 2; }));

    // Held across all the reads because the posting threads append to these vectors under the same
    // mutex.
    std::lock_guard lock(app.notifier_.mutex);
    std::map<std::string, shell::NativeNotification> by_title;
    for (const auto& n : app.notifier_.posted) by_title[n.title] = n;
    EXPECT_EQ(by_title["Title"].body, "Body");
    EXPECT_EQ(by_title["Title"].icon_path, "/data/notification-icon.png");
    EXPECT_EQ(by_title["Second"].body, "");
    // The pattern requires version nibble 4 and a variant nibble of 8 to b.
    for (const auto& [title, n] : by_title)
        EXPECT_THAT(n.id, ::testing::MatchesRegex(
                              "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_NE(by_title["Title"].id, by_title["Second"].id);
    // Linux keeps the first 15 bytes of a thread's name.
    EXPECT_EQ(app.notifier_.posting_threads,
              (std::vector<std::string>{"halyx-notificat", "halyx-notificat"}));
    // 2 MiB each, whatever the process's stack limit: they may wait for as
    // long as the application runs.
    EXPECT_EQ(app.notifier_.posting_stacks, (std::vector<std::size_t>{2u << 20, 2u << 20}));
}

TEST_F(NotificationTest, ClickOpensTheLinkOnlyForTheSameAudienceAndSession) {
    // The target's cookie is the session cookie's name with the value "s1"; `set_session` gives
    // the web view the value the click compares against.
    const std::string cookie = std::string(kSessionCookie) + "=s1";
    const NotificationTarget target{"https://halyx.test/tasks/7", "team", cookie};
    struct Case {
        const char* name;
        std::optional<NotificationTarget> target;
        std::optional<std::string> stored_audience;
        std::string session;
        bool navigates;
    };
    // Only the first case navigates; each of the others differs from it in exactly one respect.
    const Case cases[] = {
        {"same account and session", target, "team", "s1", true},
        {"no target (a test notification)", std::nullopt, "team", "s1", false},
        {"signed out since", target, std::nullopt, "s1", false},
        {"another account since", target, "other", "s1", false},
        {"session renewed since", target, "team", "s2", false},
        {"signed out in the web view", target, "team", "", false},
    };
    std::size_t index = 0;
    for (const auto& c : cases) {
        // Each case starts from the sign-in page, so the URL afterwards shows whether this click
        // navigated.
        ASSERT_TRUE(app.windows_.navigate("main", "https://halyx.test/sign-in"));
        set_audience(c.stored_audience);
        // An empty session means the cookie jar is cleared entirely, not that the cookie holds an
        // empty value.
        if (c.session.empty()) {
            std::lock_guard lock(app.cookies_.mutex);
            app.cookies_.cookies.clear();
        } else {
            set_session(c.session);
        }
        // Focus calls accumulate across iterations, so each case compares against the count taken
        // before its own click.
        const auto focused = count_calls("set_focus main");
        ASSERT_TRUE(notifications::spawn_notification_thread(app, "t", "b", c.target)) << c.name;
        // Notifications accumulate in `posted`, so the one for this case is at position `index`,
        // and it is answered there.
        ASSERT_TRUE(wait_for([&] { return posted() == index + 1; })) << c.name;
        answer(index++, NotificationAnswer::Clicked);
        // The application comes forward in every case, after any navigation.
        ASSERT_TRUE(wait_for([&] { return count_calls("set_focus main") == focused + 1; })) << c.name;
        EXPECT_EQ(main_url(), c.navigates ? "https://halyx.test/tasks/7" : "https://halyx.test/sign-in")
            << c.name;
    }
    // After every case, the clicks have left the main window shown.
    EXPECT_TRUE(app.windows_.windows.at("main").visible);
}

// Notification 0 has a matching target but is dismissed; notification 1 has no target but is
// clicked.
TEST_F(NotificationTest, OnlyAClickLeadsAnywhereAndEachNotificationAnswersOnce) {
    set_audience("team");
    const NotificationTarget target{"https://halyx.test/tasks/7", "team",
                                    std::string(kSessionCookie) + "=s1"};
    ASSERT_TRUE(notifications::spawn_notification_thread(app, "dismissed", "", target));
    ASSERT_TRUE(wait_for([&] { return posted() == 1; }));
    ASSERT_TRUE(notifications::spawn_notification_thread(app, "clicked", "", std::nullopt));
    ASSERT_TRUE(wait_for([&] { return posted() == 2; }));

    answer(0, NotificationAnswer::Dismissed);
    answer(0, NotificationAnswer::Clicked);  // a late second answer is ignored
    answer(1, NotificationAnswer::Clicked);
    ASSERT_TRUE(wait_for([&] { return count_calls("set_focus main") == 1; }));
    // Gives a wrongly handled late click on notification 0 time to act, so the unchanged count
    // proves that nothing followed it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(count_calls("set_focus main"), 1u);
    EXPECT_EQ(count_calls("navigate main"), 0u);
}

TEST_F(NotificationTest, UnregisteredProcessRegistersTheApplicationIdentifier) {
    // With no registered identifier, posting must first register the configured application
    // identifier.
    app.notifier_.app_id.reset();
    ASSERT_TRUE(notifications::spawn_notification_thread(app, "t", "b", std::nullopt));
    ASSERT_TRUE(wait_for([&] { return posted() == 1; }));
    std::lock_guard lock(app.notifier_.mutex);
    EXPECT_EQ(app.notifier_.app_id, app.context().config.identifier);
}

TEST_F(NotificationTest, FailedRegistrationShowsTheStatusAndPostsNothing) {
    app.notifier_.app_id.reset();
    // Makes the fake refuse registration with this reason.
    app.notifier_.fail_registration = "no notification service";
    {
        std::lock_guard lock(settings->unread.mutex);
        // A nonzero unread count, so that clearing it on failure can be seen.
        settings->unread.value = 3;
    }
    ASSERT_TRUE(notifications::spawn_notification_thread(app, "t", "b", std::nullopt));
    // Polls because the failure is reported from the posting thread.
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard lock(settings->connection.mutex);
        return settings->connection.value == "macOS could not display a notification";
    }));
    // The count goes right after the status, under a lock of its own.
    EXPECT_TRUE(wait_for([&] {
        std::lock_guard lock(settings->unread.mutex);
        return !settings->unread.value;
    }));
    // Nothing reaches the notifier when registration has failed.
    EXPECT_EQ(posted(), 0u);
}
