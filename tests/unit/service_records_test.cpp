/*
 * Table-driven tests fix what the two service readers accept and refuse. read_session_answer turns
 * a session body into a User or an error, and read_batch turns one line into an audience, an
 * optional unread count and a list of notifications. Each table pairs input text with the expected
 * outcome. Each loop checks ok() first, then compares the parsed fields. Both readers accept an
 * object form and a positional array form, and refuse duplicate keys, trailing text, wrong types
 * and wrong element counts.
 */
#include <gtest/gtest.h>

#include "service/records.h"

using namespace halyx_desktop;
using namespace halyx_desktop::service;

// Accepted rows show that unknown keys and nested values are skipped, key order does not matter,
// surrounding whitespace is allowed, and the array form is id, name, then an optional flag. An
// absent mustChangePassword reads as false, but a null one refuses the whole answer.
TEST(SessionAnswer, GivesTheUserOrNothing) {
    struct Case {
        const char* body;
        std::optional<service::User> user;  // none: counts as signed out
    };
    const Case cases[] = {
        {R"({"user":{"id":"u1","name":"Ann"}})", service::User{"u1", "Ann", false}},
        {R"({"session":{"x":[1,{"y":null}]},"user":{"name":"Ann","id":"u1","email":"a@b"},"z":true})",
         service::User{"u1", "Ann", false}},
        {R"({"user":{"id":"u1","name":"Ann","mustChangePassword":true}})", service::User{"u1", "Ann", true}},
        {R"({"user":["u1","Ann"]})", service::User{"u1", "Ann", false}},
        {R"([["u1","Ann",true]])", service::User{"u1", "Ann", true}},
        {" \r\n\t{\"user\":{\"id\":\"u1\",\"name\":\"Ann\"}}  \n", service::User{"u1", "Ann", false}},
        {"null", std::nullopt},
        {"{}", std::nullopt},
        {R"({"user":null})", std::nullopt},
        {R"({"user":{"id":"u1","name":"Ann","mustChangePassword":null}})", std::nullopt},
        {R"({"user":{"id":"u1"}})", std::nullopt},
        {R"({"user":{"id":1,"name":"Ann"}})", std::nullopt},
        {R"({"user":["u1"]})", std::nullopt},
        {R"({"user":["u1","Ann",false,1]})", std::nullopt},
        {R"({"user":{"id":"u1","name":"Ann"},"user":{"id":"u1","name":"Ann"}})", std::nullopt},
        {R"({"user":{"id":"u1","name":"Ann"}} x)", std::nullopt},
        {R"([])", std::nullopt},
        {"<html>Sign in</html>", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto session = service::read_session_answer(c.body);
        if (c.user) {
            // ASSERT rather than EXPECT, so a wrongly refused body stops the test before
            // `session->user` is read from a failed result; the reader's error text is printed
            // with it.
            ASSERT_TRUE(session.ok()) << c.body << ": " << session.error();
            EXPECT_EQ(session->user, *c.user) << c.body;
        } else {
            // Only the refusal is checked, not its text, so the reader may word its errors freely.
            EXPECT_FALSE(session.ok()) << c.body;
        }
    }
}

// For unreadCount, absent and null both give nullopt, while 0 gives an engaged 0.
// 18446744073709551615 (the largest uint64) is kept exactly, and one more is refused. Negative,
// fractional, exponent and string forms are refused too. notifications must be present and an
// array, and the array form needs exactly three elements.
TEST(BatchLine, ReadsEveryValueRule) {
    struct Case {
        const char* line;
        bool ok;
        // Defaults let refusal rows give only the line and the flag; accepted rows add an expected
        // count only where it is not empty.
        std::optional<std::uint64_t> unread = std::nullopt;
        std::size_t notifications = 0;
    };
    const Case cases[] = {
        {R"({"audience":"a","notifications":[]})", true},
        {R"({"audience":"a","unreadCount":null,"notifications":[]})", true},
        {R"({"audience":"a","unreadCount":0,"notifications":[]})", true, 0},
        {R"({"audience":"a","unreadCount":18446744073709551615,"notifications":[]})", true, 18446744073709551615ull},
        {R"(["a",null,[]])", true},
        {R"(["a",7,[["n1","T",null],{"id":"n2","title":"U","href":"/x"}]])", true, 7, 2},
        {"{\"audience\":\"a\",\"notifications\":[]}   \t", true},
        // Refusals.
        {R"({"audience":"a","unreadCount":-1,"notifications":[]})", false},
        {R"({"audience":"a","unreadCount":2.5,"notifications":[]})", false},
        {R"({"audience":"a","unreadCount":1e3,"notifications":[]})", false},
        {R"({"audience":"a","unreadCount":18446744073709551616,"notifications":[]})", false},
        {R"({"audience":"a","unreadCount":"1","notifications":[]})", false},
        {R"({"audience":"a","notifications":null})", false},
        {R"({"audience":"a"})", false},
        {R"({"audience":null,"notifications":[]})", false},
        {R"(["a",[]])", false},
        {R"(["a"])", false},
        {R"(["a",null,[],1])", false},
        {R"({"audience":"a","notifications":[{"id":1,"title":"T"}]})", false},
        {R"({"audience":"a","notifications":[{"id":"n","title":"T"},{"id":2,"title":"T"}]})", false},
        {R"({"audience":"a","notifications":[{"id":"n","title":"T","title":"T"}]})", false},
        {R"({"audience":"a","notifications":[["n","T"]]})", false},
        {R"({"audience":"a","notifications":[{"id":"n","title":"T","body":5}]})", false},
        {R"({"audience":"a","notifications":[]} x)", false},
        {"", false},
        {"null", false},
    };
    for (const auto& c : cases) {
        auto batch = service::read_batch(c.line);
        // ASSERT_EQ on the flag, so a mismatch stops before the fields below are read; refusal
        // rows then skip those checks.
        ASSERT_EQ(batch.ok(), c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(batch->audience, "a") << c.line;
        EXPECT_EQ(batch->unreadCount, c.unread) << c.line;
        EXPECT_EQ(batch->notifications.size(), c.notifications) << c.line;
    }
}

// Mixes both notification forms in one line. The array form has null for the body, and the object
// form has keys out of order plus an unknown "more". An unknown top-level "x" comes first and
// audience last, showing that position does not matter.
TEST(BatchLine, KeepsNotificationFieldsAndDefaults) {
    auto batch = service::read_batch(
        R"({"x":{"deep":[1]},"notifications":[["n1","T",null],{"href":"/p","id":"n2","title":"U","body":"B","more":1}],"audience":"org:1"})");
    ASSERT_TRUE(batch.ok()) << batch.error();
    ASSERT_EQ(batch->notifications.size(), 2u);
    // The extra parentheses keep the commas of the brace initialiser from splitting the EXPECT_EQ
    // macro arguments.
    EXPECT_EQ(batch->notifications[0], (service::Notification{"n1", "T", std::nullopt, std::nullopt}));
    EXPECT_EQ(batch->notifications[1], (service::Notification{"n2", "U", "B", "/p"}));
}
