/*
 * Checks the session-cookie helpers. Names are matched by a fixed suffix; the Cookie header is
 * built from session cookies in byte order; Set-Cookie lines and cookie dates are parsed. The
 * bridge reads and stores cookies on a FakeApp. The bridge tests first start the fake's main
 * thread, and they guard the fake store with its mutex whenever they touch it directly.
 */
#include <gtest/gtest.h>

#include "fake_shell/fake_app.h"
#include "stream/cookies.h"

using namespace halyx_desktop;
using namespace halyx_desktop::stream;

namespace {

// Builds a cookie with only name and value set; every other field keeps its default.
shell::Cookie cookie(std::string name, std::string value) {
    shell::Cookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    return c;
}

}  // namespace

// A name counts as a session cookie when its last 25 bytes are exactly
// "better-auth.session_token", compared case-sensitively. Any prefix is allowed, so "xbetter-…"
// matches. A trailing ".sig", a shorter tail or the empty name do not.
TEST(SessionCookieName, MatchesTheLast25BytesExactly) {
    const std::pair<const char*, bool> cases[] = {
        {"better-auth.session_token", true},
        {"__Secure-better-auth.session_token", true},
        {"xbetter-auth.session_token", true},
        {"Better-auth.session_token", false},
        {"better-auth.session_token.sig", false},
        {"better-auth.session", false},
        {"etter-auth.session_token", false},
        {"", false},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(is_session_cookie_name(name), want) << name;
}

// Only session cookies are kept, written as name=value and joined with "; ". The whole pieces are
// sorted by their bytes, so "__Secure-…" (0x5F) comes before "better-…" (0x62).
TEST(SessionCookieHeader, KeepsSessionCookiesSortedByteWise) {
    struct Case {
        std::vector<shell::Cookie> cookies;
        std::string want;
    };
    const Case cases[] = {
        {{}, ""},
        {{cookie("theme", "dark"), cookie("better-auth.session", "x")}, ""},
        {{cookie("better-auth.session_token", "v1"), cookie("__Secure-better-auth.session_token", "v2")},
         "__Secure-better-auth.session_token=v2; better-auth.session_token=v1"},
        // Values go as the store gives them; equal pieces stay.
        {{cookie("better-auth.session_token", "a b\"c"), cookie("other", "1"),
          cookie("better-auth.session_token", "a b\"c")},
         "better-auth.session_token=a b\"c; better-auth.session_token=a b\"c"},
        // Byte order: upper case before lower case, a prefix first, bytes above 0x7f last.
        {{cookie("better-auth.session_token", "b"), cookie("better-auth.session_token", "\xc3\xa9"),
          cookie("better-auth.session_token", "B"), cookie("better-auth.session_token", "")},
         "better-auth.session_token=; better-auth.session_token=B; better-auth.session_token=b; "
         "better-auth.session_token=\xc3\xa9"},
    };
    // Each case also runs on the reversed input, so the header cannot depend on the order the
    // store hands cookies in.
    for (const auto& c : cases) {
        EXPECT_EQ(session_cookie_header(c.cookies), c.want);
        auto reversed = c.cookies;
        std::reverse(reversed.begin(), reversed.end());
        EXPECT_EQ(session_cookie_header(reversed), c.want);
    }
}

// Refused: an empty first piece, a first piece without '=', or a name that is empty after
// trimming. Malformed attributes such as "junk", "=x" or "Max-Age=soon" do not cause a refusal.
TEST(SetCookie, RefusesOnlyAMissingPairOrAnEmptyName) {
    for (const char* bad : {"", "novalue", "novalue; a=b", " =v", "=v; Path=/", ";a=b"})
        EXPECT_FALSE(parse_set_cookie(bad).ok()) << bad;
    for (const char* good : {"a=", "a=b", " a = b ;", "a==b", "a=b; junk; =x; Max-Age=soon; Expires=never"})
        EXPECT_TRUE(parse_set_cookie(good).ok()) << good;
}

// Attribute names are read case-insensitively, Domain is lowercased, Expires becomes Unix seconds
// (1445412480), and SameSite is written as "Strict".
TEST(SetCookie, ReadsTheAttributesAsSent) {
    auto parsed = parse_set_cookie(
        "__Secure-better-auth.session_token=tok.en; path=/app; DOMAIN=.Halyx.Example; Expires=Wed, 21 Oct 2015 "
        "07:28:00 GMT; Max-Age=3600; secure; HttpOnly; SameSite=strict; Partitioned");
    ASSERT_TRUE(parsed.ok());
    const auto& c = parsed->cookie;
    EXPECT_EQ(c.name, "__Secure-better-auth.session_token");
    EXPECT_EQ(c.value, "tok.en");
    EXPECT_EQ(c.path, "/app");
    EXPECT_TRUE(parsed->has_domain);
    EXPECT_EQ(c.domain, ".halyx.example");
    EXPECT_EQ(c.expires, 1445412480);
    EXPECT_EQ(c.max_age, 3600);
    EXPECT_TRUE(c.secure);
    EXPECT_TRUE(c.http_only);
    EXPECT_EQ(c.same_site, "Strict");
    EXPECT_TRUE(parsed->partitioned);

    // A Path that does not start with '/' is left empty. A negative Max-Age is kept as -5, and an
    // unknown SameSite becomes empty.
    auto bare = parse_set_cookie("a=b; Path=relative; Max-Age=-5; SameSite=odd");
    ASSERT_TRUE(bare.ok());
    EXPECT_FALSE(bare->has_domain);
    EXPECT_EQ(bare->cookie.path, "");
    EXPECT_EQ(bare->cookie.max_age, -5);
    EXPECT_EQ(bare->cookie.same_site, "");
    EXPECT_FALSE(bare->cookie.secure);
    EXPECT_FALSE(bare->partitioned);
}

// Three forms are accepted: the usual one with a comma, a dashed form whose two-digit year 15 is
// read as 2015, and the asctime-like one. A 29 February is accepted in the leap year 2028 but
// refused in 2027, and hour 25 is refused; so is year 1500 and text with no date.
TEST(CookieDate, ReadsTheUsualFormsAndRefusesImpossibleDates) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"Wed, 21 Oct 2015 07:28:00 GMT", 1445412480},
        {"Wednesday, 21-Oct-15 07:28:00 GMT", 1445412480},
        {"Wed Oct 21 07:28:00 2015", 1445412480},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Tue, 29 Feb 2028 12:00:00 GMT", 1835438400},
        {"Thu, 29 Feb 2027 12:00:00 GMT", std::nullopt},
        {"Wed, 21 Oct 2015 25:00:00 GMT", std::nullopt},
        {"Wed, 21 Oct 1500 07:28:00 GMT", std::nullopt},
        {"tomorrow", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_cookie_date(text), want) << text;
}

class CookieBridge : public ::testing::Test {
protected:
    // read_session and store_renewed_session_cookies work through this thread, so it must run
    // before any test body.
    void SetUp() override { app.start_main_thread(); }
    fake::FakeApp app;
};

TEST_F(CookieBridge, ReadsTheHeaderThroughTheMainThread) {
    {
        std::lock_guard lock(app.cookies_.mutex);
        app.cookies_.cookies = {cookie("theme", "x"), cookie("better-auth.session_token", "s")};
    }
    auto header = read_session(app, "https://halyx.test/api");
    ASSERT_TRUE(header.ok());
    EXPECT_EQ(*header, "better-auth.session_token=s");
}

// A store that reports an error and a reply that never comes both end in the same error text.
TEST_F(CookieBridge, AFailedOrMissingAnswerIsCannotRead) {
    app.cookies_.fail_reads = "store closed";
    auto failed = read_session(app, "https://halyx.test/");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Cannot read Halyx session");

    app.cookies_.fail_reads.reset();
    app.cookies_.never_answer = true;  // the reply channel closes unanswered
    auto dropped = read_session(app, "https://halyx.test/");
    ASSERT_FALSE(dropped.ok());
    EXPECT_EQ(dropped.error(), "Cannot read Halyx session");
}

// Values are handled in order. Non-session names are skipped, and the first unparsable value stops
// the run with the error. The two session cookies before "broken" are stored, while "never" after
// it is not. A missing Domain takes the host passed in; "halyx.example" is stored as
// ".halyx.example".
TEST_F(CookieBridge, RenewalStoresOnlySessionCookiesUntilABadValue) {
    const std::vector<std::string> values = {
        "better-auth.session_token=new; Path=/; Secure; HttpOnly; SameSite=Lax; Max-Age=60",
        "theme=dark",
        "__Secure-better-auth.session_token=other; Domain=halyx.example; Partitioned",
        "broken",
        "better-auth.session_token=never",
    };
    auto status = store_renewed_session_cookies(app, values, "halyx.test");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "Invalid renewed session cookie");
    // The stores were posted before the failure; a read after them sees them.
    ASSERT_TRUE(read_session(app, "https://halyx.test/").ok());
    std::lock_guard lock(app.cookies_.mutex);
    ASSERT_EQ(app.cookies_.added.size(), 2u);
    EXPECT_EQ(app.cookies_.added[0].value, "new");
    EXPECT_EQ(app.cookies_.added[0].domain, "halyx.test");
    EXPECT_EQ(app.cookies_.added[0].path, "/");
    EXPECT_EQ(app.cookies_.added[0].max_age, 60);
    EXPECT_EQ(app.cookies_.added[0].same_site, "Lax");
    EXPECT_TRUE(app.cookies_.added[0].secure && app.cookies_.added[0].http_only);
    EXPECT_EQ(app.cookies_.added[1].domain, ".halyx.example");
}

// A list with no session cookie succeeds and stores nothing. An empty string is refused, and
// nothing is stored for it either.
TEST_F(CookieBridge, RenewalWithoutSessionCookiesStoresNothing) {
    EXPECT_TRUE(store_renewed_session_cookies(app, {"theme=dark; Path=/"}, "halyx.test").ok());
    EXPECT_FALSE(store_renewed_session_cookies(app, {""}, "halyx.test").ok());
    ASSERT_TRUE(read_session(app, "https://halyx.test/").ok());
    std::lock_guard lock(app.cookies_.mutex);
    EXPECT_TRUE(app.cookies_.added.empty());
}
