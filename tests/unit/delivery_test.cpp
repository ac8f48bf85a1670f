/*
 * Checks the delivery path, each step in turn: choosing the notifications whose keys are not yet
 * in the history, grouping them by link, picking a link and checking it against the service
 * endpoint, writing the title and body, and pruning and saving the delivered history as JSON. It
 * then runs deliver_batch from start to end on the fake shell. The pure functions are checked with
 * tables of cases. The deliver_batch tests use a fixture that signs in account "u1" with audience
 * "team" and keeps the history file in a temporary directory. Notification threads post
 * asynchronously, so those tests wait for a count of posts and then compare sorted titles.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "delivery/grouping.h"
#include "fake_shell/fake_app.h"
#include "desktop/records.h"
#include "preferences/settings.h"
#include "notifications/notification.h"
#include "delivery/delivery.h"
#include "unit/notification_fixture.h"
#include "support/files.h"

using namespace halyx_desktop;
using delivery::Group;
using service::Notification;
namespace fs = std::filesystem;
using halyx_desktop::testing::read_text;
using halyx_desktop::testing::TempDir;
using halyx_desktop::testing::write_text;

namespace {

// Builds a notification with no body, where the fields run id, title, body, href. Its title
// defaults to one derived from the id, so posted titles such as "title 3" show which notification
// was shown.
Notification note(std::string id, std::optional<std::string> href = std::nullopt,
                  std::string title = "") {
    if (title.empty()) title = "title " + id;
    return Notification{std::move(id), std::move(title), std::nullopt, std::move(href)};
}

// Flattens groups into their ids, keeping the group order and the order inside each group, so a
// grouping can be compared with a literal nested vector.
std::vector<std::vector<std::string>> ids_of(const std::vector<Group>& groups) {
    std::vector<std::vector<std::string>> out;
    for (const auto& g : groups) {
        out.emplace_back();
        for (const auto& n : g) out.back().push_back(n.id);
    }
    return out;
}

// Every candidate link is checked against this URL. Accepted links resolve to its origin, and
// paths under /api/ are refused. value() assumes the literal parses.
url::Url endpoint() {
    return url::parse("https://halyx.test/api/v1/notifications/desktop-stream").value();
}

}  // namespace

// ---- new notifications and grouping ------------------------------------------

TEST(Grouping, FormsGroupsByLinkAndMergesFourOrMore) {
    // Notification i+1 gets hrefs[i]. groups holds the expected ids per group, and name labels a
    // failure.
    struct Case {
        const char* name;
        bool group_updates;
        std::vector<std::optional<std::string>> hrefs;
        std::vector<std::vector<std::string>> groups;
    };
    const std::optional<std::string> none;
    // Worked case: with grouping on, /a,/b,/a,none,/c gives {1,3},{2},{4},{5}, which is four
    // groups, so they merge into one in group order: 1,3,2,4,5. /a,/a,none,/b gives only three
    // groups, which stay apart. A notification without a link always stands alone, and links must
    // match exactly.
    const Case cases[] = {
        {"off: every notification alone, no merge", false, {"/a", "/a", none, "/b", none},
         {{"1"}, {"2"}, {"3"}, {"4"}, {"5"}}},
        {"on: same links join, three groups stay apart", true, {"/a", "/a", none, "/b"},
         {{"1", "2"}, {"3"}, {"4"}}},
        {"on: four groups become one, in group order", true, {"/a", "/b", "/a", none, "/c"},
         {{"1", "3", "2", "4", "5"}}},
        {"on: the Part's five", true, {"/a", "/a", none, "/b", none}, {{"1", "2", "3", "4", "5"}}},
        {"on: one link for all", true, {"/a", "/a", "/a"}, {{"1", "2", "3"}}},
        {"on: a link never joins a group begun without one", true, {none, "/a", none},
         {{"1"}, {"2"}, {"3"}}},
        {"on: links compare byte for byte", true, {"/a", "/A", "/a/"}, {{"1"}, {"2"}, {"3"}}},
    };
    for (const auto& c : cases) {
        std::vector<Notification> fresh;
        // Ids are 1-based positions, so "1" is the first href.
        for (std::size_t i = 0; i < c.hrefs.size(); ++i) fresh.push_back(note(std::to_string(i + 1), c.hrefs[i]));
        EXPECT_EQ(ids_of(delivery::group_notifications(fresh, c.group_updates)), c.groups) << c.name;
    }
}

TEST(Grouping, KeepsOnlyNotificationsWhoseKeyIsNotInTheHistory) {
    // The audience "team" prefixes each key, making the keys here "team:1" and so on.
    service::Batch batch{"team", std::nullopt, {note("1"), note("2"), note("1"), note("3")}};
    // Only "team:2" matches this batch. "other:3" has the same id but a different audience, so
    // notification 3 still counts as new.
    std::map<std::string, std::uint64_t> history{{"team:2", 5}, {"other:3", 5}};
    auto fresh = delivery::new_notifications(batch, history);
    std::vector<std::string> ids;
    for (const auto& n : fresh) ids.push_back(n.id);
    // The same id twice in one batch is new both times; another audience's key does not count.
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "1", "3"}));
    // The audience and id are joined with a colon and no escaping, so an audience that already
    // holds a colon gives "a:b:c".
    EXPECT_EQ(delivery::delivery_key("a:b", note("c")), "a:b:c");
}

// ---- links -------------------------------------------------------------------

TEST(Links, CandidateIsTheCommonLinkOrTheNotificationsPage) {
    const std::optional<std::string> none;
    struct Case {
        std::vector<std::optional<std::string>> hrefs;
        std::optional<std::string> link;
    };
    // A link shared by the whole group is used as it is, even when it is empty. Any difference,
    // including one notification lacking a link, falls back to /portal/notifications. A group with
    // no links at all gets none.
    const Case cases[] = {
        {{"/a"}, "/a"},
        {{"/a", "/a", "/a"}, "/a"},
        {{"/a", "/b"}, "/portal/notifications"},
        {{"/a", none}, "/portal/notifications"},
        {{none, "/a"}, "/portal/notifications"},
        {{none}, none},
        {{none, none}, none},
        {{""}, ""},
    };
    for (const auto& c : cases) {
        Group g;
        for (const auto& h : c.hrefs) g.push_back(note("x", h));
        // Only the group size labels a failure, since hrefs may be empty optionals.
        EXPECT_EQ(delivery::candidate_link(g), c.link) << c.hrefs.size();
    }
}

TEST(Links, OnlyPlainPathsOnTheServiceOutsideItsApiAreUsed) {
    struct Case {
        std::string candidate;
        std::optional<std::string> url;
    };
    const std::optional<std::string> refused;
    // A candidate must begin with exactly one slash. It is refused for spaces, tabs, backslashes,
    // C0, DEL or C1 controls, or when resolving dot segments (plain or percent-encoded, in either
    // case) lands it at /api/ or below. "/api", "/API/keys" and "/apiary" pass. Non-ASCII bytes
    // come out percent-encoded in lowercase hex. "%2e%2e%2e" is three dots, not a dot segment, so
    // it is kept.
    const Case cases[] = {
        {"/portal/notifications", "https://halyx.test/portal/notifications"},
        {"/", "https://halyx.test/"},
        {"/tasks/7?tab=comments#c3", "https://halyx.test/tasks/7?tab=comments#c3"},
        {"/api", "https://halyx.test/api"},
        {"/API/keys", "https://halyx.test/API/keys"},
        {"/apiary", "https://halyx.test/apiary"},
        {"/caf\xC3\xA9", "https://halyx.test/caf%c3%a9"},
        {"", refused},
        {"tasks/7", refused},
        {"https://evil.test/", refused},
        {"//evil.test/x", refused},
        {"/a b", refused},
        {"/a\tb", refused},
        {"/a\\b", refused},
        {"/\\evil.test", refused},
        {std::string("/a\x01") + "b", refused},
        {"/a\x7F", refused},
        {"/a\xC2\x85", refused},  // U+0085, a C1 control
        {"/api/", refused},
        {"/api/v1/keys", refused},
        {"/x/../api/keys", refused},
        {"/./api/keys", refused},
        // A browser resolves encoded dot segments too.
        {"/x/%2e%2e/api/keys", refused},
        {"/x/.%2E/api/keys", refused},
        {"/x/%2e./api/keys", refused},
        {"/%2e/api/keys", refused},
        {"/x/%2e%2e%2e/api/keys", "https://halyx.test/x/%2e%2e%2e/api/keys"},
    };
    for (const auto& c : cases) {
        auto link = delivery::checked_link(c.candidate, endpoint());
        std::optional<std::string> got;
        // A refused candidate leaves got empty, matching the refused cases.
        if (link) got = link->text;
        EXPECT_EQ(got, c.url) << "candidate: " << c.candidate;
    }
}

// ---- texts -------------------------------------------------------------------

TEST(Texts, SingleAndGroupedNotifications) {
    Notification with_body{"1", "Review requested", "Ana asked you", std::nullopt};
    Notification without_body{"2", "Build failed", std::nullopt, std::nullopt};
    // A missing body is replaced by a prompt to open the app. An empty body stays empty.
    Notification empty_body{"3", "Ping", "", std::nullopt};

    auto single = delivery::group_text({with_body});
    EXPECT_EQ(single.title, "Review requested");
    EXPECT_EQ(single.body, "Ana asked you");
    EXPECT_EQ(delivery::group_text({without_body}).body, "Open Halyx to view this notification.");
    EXPECT_EQ(delivery::group_text({empty_body}).body, "");

    // A group of three is titled with its count. "Latest" quotes the last notification's title,
    // and bodies are not used.
    auto grouped = delivery::group_text({with_body, empty_body, without_body});
    EXPECT_EQ(grouped.title, "3 new Halyx updates");
    EXPECT_EQ(grouped.body, "Latest: Build failed. Open Halyx to view your updates.");
}

// ---- history -----------------------------------------------------------------

TEST(History, RecordingDropsEntriesOf48HoursOrOlder) {
    // Times are seconds. t(age) is the time age seconds before now, so t(-50) lies 50 s in the
    // future.
    const std::int64_t now = 1'800'000'000;
    const auto t = [&](std::int64_t age) { return static_cast<std::uint64_t>(now - age); };
    // 172800 s is 48 hours, so t(172799) is kept while t(172800) and anything older are dropped. A
    // future entry is kept. "team:1" is overwritten with now.
    delivery::Delivered history{{{"a:kept", t(172'799)},
                               {"a:dropped", t(172'800)},
                               {"a:old", t(1'000'000)},
                               {"a:future", t(-50)},
                               {"team:1", t(10)}}};
    // "1" appears twice but yields one key.
    delivery::record_group(history, "team", {note("1"), note("2"), note("1")}, now);
    EXPECT_EQ(history.ids, (std::map<std::string, std::uint64_t>{{"a:kept", t(172'799)},
                                                                 {"a:future", t(-50)},
                                                                 {"team:1", t(0)},
                                                                 {"team:2", t(0)}}));
}

TEST(History, ClockBeforeTheEpochRecordsZero) {
    delivery::Delivered history;
    // A negative clock is clamped to 0 instead of wrapping to a huge unsigned time.
    delivery::record_group(history, "a", {note("1")}, -5);
    EXPECT_EQ(history.ids.at("a:1"), 0u);
}

TEST(History, SaveWritesCompactSortedJsonAndLoadReadsItBack) {
    TempDir dir;
    const auto file = dir.path() / "delivered.json";
    // The quote and backslash in a key exercise escaping, and the uint64 maximum exercises the
    // full numeric range.
    delivery::Delivered history{{{"b:2", 18446744073709551615u}, {"a:\"q\"\\", 1}, {"a:1", 0}}};
    ASSERT_TRUE(delivery::save_delivered(history, file));
    // Output has no spaces, and keys come in the map's byte order.
    EXPECT_EQ(read_text(file),
              R"({"ids":{"a:\"q\"\\":1,"a:1":0,"b:2":18446744073709551615}})");
    // The save writes a sibling "delivered.tmp" first, and it does not remain after a successful
    // save.
    EXPECT_FALSE(fs::exists(dir.path() / "delivered.tmp"));
    auto loaded = delivery::load_delivered(file);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, history);
}

TEST(History, LoadForms) {
    TempDir dir;
    const auto file = dir.path() / "delivered.json";
    using Ids = std::map<std::string, std::uint64_t>;
    struct Case {
        std::string text;
        std::optional<Ids> ids;  // none: refused
    };
    const std::optional<Ids> refused;
    const Case cases[] = {
        {R"({"ids":{}})", Ids{}},
        {" \t\r\n{\"ids\":{\"a:1\":5}}\n ", Ids{{"a:1", 5}}},
        {R"({"extra":[1,{"x":null}],"ids":{"a:1":5},"more":"text"})", Ids{{"a:1", 5}}},
        {R"([{"a:1":5}])", Ids{{"a:1", 5}}},
        {R"({"ids":{"a:1":5,"a:1":7}})", Ids{{"a:1", 7}}},
        {R"({"ids":{"a:\u0031":18446744073709551615}})", Ids{{"a:1", 18446744073709551615u}}},
        {"", refused},
        {"   ", refused},
        {"null", refused},
        {"{}", refused},
        {R"({"other":1})", refused},
        {R"({"ids":{},"ids":{}})", refused},
        {R"({"ids":null})", refused},
        {R"({"ids":[]})", refused},
        {"[]", refused},
        {R"([{},{}])", refused},
        {R"({"ids":{"a":-1}})", refused},
        {R"({"ids":{"a":1.5}})", refused},
        {R"({"ids":{"a":1e3}})", refused},
        {R"({"ids":{"a":"1"}})", refused},
        {R"({"ids":{"a":null}})", refused},
        {R"({"ids":{"a":18446744073709551616}})", refused},
        {R"({"ids":{}} x)", refused},
        {R"({"ids":{}}{})", refused},
        {R"({"x":[1,},"ids":{}})", refused},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same file before loading it.
        write_text(file, c.text);
        auto loaded = delivery::load_delivered(file);
        if (c.ids) {
            ASSERT_TRUE(loaded) << c.text << ": " << loaded.error();
            EXPECT_EQ(loaded->ids, *c.ids) << c.text;
        } else {
            EXPECT_FALSE(loaded) << c.text;
        }
    }
}

TEST(History, MissingFileIsEmptyAndUnreadableFileIsRefused) {
    TempDir dir;
    // A missing file is a success with an empty history. A path that exists but cannot be read as
    // a file, here a directory, is an error.
    auto missing = delivery::load_delivered(dir.path() / "delivered.json");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->ids.empty());
    fs::create_directory(dir.path() / "delivered.json");
    EXPECT_FALSE(delivery::load_delivered(dir.path() / "delivered.json"));
}

TEST(History, FailedSaveLeavesThePreviousFileWhole) {
    TempDir dir;
    const auto file = dir.path() / "delivered.json";
    write_text(file, R"({"ids":{"a:1":1}})");
    delivery::Delivered history{{{"a:1", 1}, {"a:2", 2}}};

    // The temporary file cannot be written.
    fs::create_directory(dir.path() / "delivered.tmp");
    // The old file is left exactly as it was.
    EXPECT_FALSE(delivery::save_delivered(history, file));
    EXPECT_EQ(read_text(file), R"({"ids":{"a:1":1}})");

    // A stale temporary file is overwritten by the next save.
    fs::remove(dir.path() / "delivered.tmp");
    write_text(dir.path() / "delivered.tmp", "garbage");
    ASSERT_TRUE(delivery::save_delivered(history, file));
    EXPECT_EQ(read_text(file), R"({"ids":{"a:1":1,"a:2":2}})");

    // The rename cannot replace a directory.
    const auto blocked = dir.path() / "blocked" / "delivered.json";
    fs::create_directories(blocked);
    // The temporary file is written, but renaming it over a directory fails, so the temporary
    // stays behind and the directory is untouched.
    EXPECT_FALSE(delivery::save_delivered(history, blocked));
    EXPECT_TRUE(fs::is_directory(blocked));
    EXPECT_TRUE(fs::exists(dir.path() / "blocked" / "delivered.tmp"));
}

// ---- deliver_batch on the fake shell ------------------------------------------

namespace {

class DeliverBatchTest : public test_support::NotificationFixture {
protected:
    // Each test starts signed in with default preferences, an empty in-memory history and no
    // history file on disk.
    void SetUp() override {
        NotificationFixture::SetUp();
        file = dir.path() / "delivered.json";
        set_audience("team");
        sign_in(preferences::Preferences{});
    }

    // The account and its preferences are written under the accounts mutex that guards them.
    void sign_in(preferences::Preferences prefs) {
        std::lock_guard lock(settings->accounts.mutex);
        settings->accounts.value.account = "u1";
        settings->accounts.value.preferences["u1"] = prefs;
    }

    // Every batch uses audience "team" and the session cookie "s1". deliver_batch refuses the
    // batch when the app's current session no longer matches that cookie.
    Status deliver(const std::vector<Notification>& notifications) {
        service::Batch batch{"team", std::nullopt, notifications};
        return delivery::deliver_batch(app, batch, cookie, endpoint(), history, file);
    }

    // Sorted, because notification threads may post in any order.
    std::vector<std::string> posted_titles() {
        std::lock_guard lock(app.notifier_.mutex);
        std::vector<std::string> titles;
        for (const auto& n : app.notifier_.posted) titles.push_back(n.title);
        std::sort(titles.begin(), titles.end());
        return titles;
    }

    // Notification threads post on their own; a later test notification that
    // has been posted shows that no earlier one is still on its way.
    std::vector<std::string> settled_titles(std::size_t expected) {
        // After the expected count is reached, the short sleep lets any unexpected extra post land
        // before the titles are compared.
        EXPECT_TRUE(test_support::wait_for([&] { return posted() >= expected; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return posted_titles();
    }

    TempDir dir;
    fs::path file;
    const std::string cookie = std::string(test_support::kSessionCookie) + "=s1";
    delivery::Delivered history;
};

}  // namespace

TEST_F(DeliverBatchTest, ShowsEachGroupOnceRecordsItAndOpensItsLinkOnClick) {
    const auto now = app.clock_.now;
    // /a forms a group of two, titled by its count. Notifications 3 and 4 each stand alone, giving
    // three posts.
    ASSERT_TRUE(deliver({note("1", "/a"), note("2", "/a"), note("3"), note("4", "/b")}));
    EXPECT_EQ(settled_titles(3),
              (std::vector<std::string>{"2 new Halyx updates", "title 3", "title 4"}));
    // Each key of the batch is stamped with the same clock value.
    EXPECT_EQ(read_text(file), "{\"ids\":{\"team:1\":" + std::to_string(now) + ",\"team:2\":" +
                                   std::to_string(now) + ",\"team:3\":" + std::to_string(now) +
                                   ",\"team:4\":" + std::to_string(now) + "}}");

    // Known keys are neither shown again nor re-recorded with a new time.
    fs::remove(file);
    app.clock_.now += 60;
    // Both keys are already known, so nothing is saved, the file stays absent, and the recorded
    // time keeps its old value.
    ASSERT_TRUE(deliver({note("1", "/a"), note("4", "/b")}));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(history.ids.at("team:1"), static_cast<std::uint64_t>(now));

    // A click on the group of /a opens it in the main window.
    std::size_t group_of_a = 0;
    {
        std::lock_guard lock(app.notifier_.mutex);
        while (app.notifier_.posted[group_of_a].title != "2 new Halyx updates") ++group_of_a;
    }
    answer(group_of_a, shell::NotificationAnswer::Clicked);
    // The click opens the checked link, resolved against the endpoint's origin, in the main
    // window.
    ASSERT_TRUE(test_support::wait_for([&] { return main_url() == "https://halyx.test/a"; }));
}

TEST_F(DeliverBatchTest, SameIdTwiceWithoutGroupingShowsTwiceAndRecordsOnce) {
    preferences::Preferences prefs;
    prefs.groupUpdates = false;
    sign_in(prefs);
    // Without grouping, each notification is its own group and both are shown, but they share the
    // key "team:1".
    ASSERT_TRUE(deliver({note("1", std::nullopt, "first"), note("1", std::nullopt, "again")}));
    EXPECT_EQ(settled_titles(2), (std::vector<std::string>{"again", "first"}));
    EXPECT_EQ(history.ids.size(), 1u);
}

TEST_F(DeliverBatchTest, SuppressedAlertsShowNothingButRecord) {
    preferences::Preferences prefs;
    // Muted for an hour past the fake clock: posting is suppressed, but the keys are still
    // recorded and saved.
    prefs.mutedUntil = app.clock_.now + 3600;
    sign_in(prefs);
    ASSERT_TRUE(deliver({note("1"), note("2", "/x")}));
    EXPECT_TRUE(history.ids.contains("team:1") && history.ids.contains("team:2"));
    EXPECT_TRUE(fs::exists(file));
    // A test notification posted afterwards is the only one.
    ASSERT_TRUE(notifications::spawn_notification_thread(app, "probe", "", std::nullopt));
    EXPECT_EQ(settled_titles(1), (std::vector<std::string>{"probe"}));
}

TEST_F(DeliverBatchTest, ChangedOrUnreadableSessionShowsAndRecordsNothing) {
    // A different session, a cleared cookie store and a failing store read each abandon the batch.
    // Only the first two errors' texts are checked.
    set_session("s2");
    auto changed = deliver({note("1")});
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), "Session changed — reconnecting");

    {
        std::lock_guard lock(app.cookies_.mutex);
        app.cookies_.cookies.clear();
    }
    auto signed_out = deliver({note("1")});
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error(), "Session changed — reconnecting");

    {
        std::lock_guard lock(app.cookies_.mutex);
        app.cookies_.fail_reads = "store unavailable";
    }
    EXPECT_FALSE(deliver({note("1")}));

    // None of the three failures recorded or saved anything.
    EXPECT_TRUE(history.ids.empty());
    EXPECT_FALSE(fs::exists(file));
    ASSERT_TRUE(notifications::spawn_notification_thread(app, "probe", "", std::nullopt));
    EXPECT_EQ(settled_titles(1), (std::vector<std::string>{"probe"}));
}

TEST_F(DeliverBatchTest, StopRequestAbandonsTheBatchBeforeItsNextGroup) {
    std::stop_source stop;
    // Stop is requested before the call, so the batch ends before its only group is shown or
    // recorded.
    stop.request_stop();
    service::Batch batch{"team", std::nullopt, {note("1")}};
    EXPECT_FALSE(delivery::deliver_batch(app, batch, cookie, endpoint(), history, file, stop.get_token()));
    EXPECT_TRUE(history.ids.empty());
    EXPECT_FALSE(fs::exists(file));
    ASSERT_TRUE(notifications::spawn_notification_thread(app, "probe", "", std::nullopt));
    EXPECT_EQ(settled_titles(1), (std::vector<std::string>{"probe"}));
}

TEST_F(DeliverBatchTest, FailedSaveKeepsTheEntriesInMemory) {
    // A directory at the temporary path makes the save fail after the notification was shown and
    // recorded in memory.
    fs::create_directory(dir.path() / "delivered.tmp");
    auto saved = deliver({note("1")});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Cannot save notification delivery history");
    EXPECT_EQ(settled_titles(1), (std::vector<std::string>{"title 1"}));
    EXPECT_TRUE(history.ids.contains("team:1"));
    EXPECT_FALSE(fs::exists(file));

    // Not shown again on the next attempt; the next successful save writes it too.
    fs::remove(dir.path() / "delivered.tmp");
    // "team:1" is already in memory, so only "2" is shown. The earlier post stays in the list, and
    // the save now writes both keys.
    ASSERT_TRUE(deliver({note("1"), note("2")}));
    EXPECT_EQ(settled_titles(2), (std::vector<std::string>{"title 1", "title 2"}));
    auto loaded = delivery::load_delivered(file);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->ids.size(), 2u);
}
