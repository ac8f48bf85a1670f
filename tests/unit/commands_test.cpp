// The page command dispatcher: names, argument reading, caller checks.
#include "page_calls.h"

#include <filesystem>

using namespace halyx_desktop;
using namespace halyx_desktop::test_support;
using shell::Json;

namespace {

using Commands = PageCalls;

// The seven application command names; only these exact spellings are taken by the dispatcher.
const char* const kSeven[] = {"desktop_settings", "save_desktop_settings", "desktop_action", "onboarding_state",
                              "finish_onboarding", "test_desktop_notification", "open_notification_settings"};

}  // namespace

TEST_F(Commands, OnlyTheSevenNamesExactlyAreTaken) {
    for (const char* name : kSeven) {
        // From the main window, so that nothing runs past the caller check.
        Sent sent = send(name, {{"user", "u"}, {"preferences", Json::object()}, {"startup", true},
                                {"action", "x"}, {"startAtSignIn", true}},
                         {"main", "https://halyx.test/"});
        // taken tells whether the dispatcher claimed the name; each claimed call is answered
        // exactly once.
        EXPECT_TRUE(sent.taken) << name;
        EXPECT_EQ(sent.answers.size(), 1u) << name;
    }
    // Near misses in case, spacing, separator or a trailing newline, the empty name and an
    // unrelated name are all left untaken.
    for (const char* name : {"Desktop_settings", "DESKTOP_ACTION", "desktop_settings ", " desktop_settings",
                             "desktop-settings", "desktop_settings\n", "", "invoke_handler"}) {
        Sent sent = send(name);
        EXPECT_FALSE(sent.taken) << name;
        EXPECT_EQ(sent.answer(), "failure: Command " + std::string(name) + " not found");
        // An untaken name is answered "not found" without the caller's address ever being asked
        // for.
        EXPECT_EQ(sent.url_queries, 0);
    }
}

TEST_F(Commands, ArgumentsAreReadInOrderBeforeTheCallerCheck) {
    const Json prefs = Json::object();
    struct Case {
        const char* command;
        Json args;
        std::string want;
    };
    // All cases come from main with an unreadable address, so they fail at argument reading; a
    // caller check would show a URL query.
    const Case cases[] = {
        {"finish_onboarding", Json::object(), "Invalid argument startAtSignIn for command finish_onboarding: missing"},
        {"finish_onboarding", {{"startAtSignIn", "yes"}},
         "Invalid argument startAtSignIn for command finish_onboarding: expected a boolean, got a string"},
        {"finish_onboarding", {{"startAtSignIn", 1}},
         "Invalid argument startAtSignIn for command finish_onboarding: expected a boolean, got a number"},
        {"desktop_action", {{"action", nullptr}},
         "Invalid argument action for command desktop_action: expected a string, got null"},
        // user, then preferences, then startup: the first failure wins.
        {"save_desktop_settings", {{"user", nullptr}, {"preferences", 7}},
         "Invalid argument user for command save_desktop_settings: expected a string, got null"},
        {"save_desktop_settings", {{"user", "u1"}, {"startup", "no"}},
         "Invalid argument preferences for command save_desktop_settings: missing"},
        {"save_desktop_settings", {{"user", "u1"}, {"preferences", Json::array({1, 0, false, 0, 0, true, true, 1})}},
         "Invalid argument preferences for command save_desktop_settings: invalid length 8, expected struct "
         "Preferences with at most 7 elements"},
        {"save_desktop_settings", {{"user", "u1"}, {"preferences", {{"quietStart", -1}}}},
         "Invalid argument preferences for command save_desktop_settings: invalid value: integer `-1`, expected "
         "an integer from 0 to 4294967295 at field `quietStart` of struct Preferences"},
        {"save_desktop_settings", {{"user", "u1"}, {"preferences", {{"zoom", nullptr}}}},
         "Invalid argument preferences for command save_desktop_settings: invalid type: null, expected a number at "
         "field `zoom` of struct Preferences"},
        {"save_desktop_settings", {{"user", "u1"}, {"preferences", prefs}},
         "Invalid argument startup for command save_desktop_settings: missing"},
    };
    for (const auto& c : cases) {
        Sent sent = send(c.command, c.args, {"main", std::nullopt});
        EXPECT_EQ(sent.answer(), "failure: " + c.want) << c.command << " " << c.args.dump();
        EXPECT_EQ(sent.url_queries, 0) << c.command;
    }
    // A repeated key inside the record, as only a hand-made message can send it.
    auto call = shell::read_page_message(
        R"({"command":"save_desktop_settings","args":{"user":"u1","preferences":{"zoom":1,"zoom":1},"startup":true}})");
    ASSERT_TRUE(call);
    EXPECT_EQ(commands::arg_preferences(*call, "preferences").error(),
              "Invalid argument preferences for command save_desktop_settings: the key `zoom` is given more than once");
    // No failed call wrote the preferences or onboarding files.
    EXPECT_FALSE(std::filesystem::exists(dir / "preferences.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / "onboarding.json"));
}

TEST_F(Commands, CallerChecksTheirTextsAndTheirOrder) {
    const std::string kSettingsOnly = "failure: This action is only available in desktop settings";
    const std::string kSetupOnly = "failure: This action is only available in desktop setup";
    struct Case {
        const char* command;
        From from;
        std::string want;
        int url_queries;
    };
    // Settings commands check the label first, case-sensitively, and ask for the URL only after it
    // matches. Setup commands ask for the URL first whatever the label. An unreadable URL gives
    // "Cannot verify", and another scheme, host or port is refused.
    const Case cases[] = {
        // Settings: the label first, without asking for the URL.
        {"desktop_settings", introduction_page(), kSettingsOnly, 0},
        {"desktop_settings", {"main", std::nullopt}, kSettingsOnly, 0},
        {"desktop_settings", {"Settings", kSettingsPage}, kSettingsOnly, 0},
        {"desktop_settings", {"settings", std::nullopt}, "failure: Cannot verify settings window", 1},
        {"desktop_settings", {"settings", "https://halyx.test/settings.html"}, kSettingsOnly, 1},
        {"desktop_settings", {"settings", "halyx-asset://app.halyx.invalid/settings.html"}, kSettingsOnly, 1},
        {"desktop_settings", {"settings", "https://app.halyx.invalid/settings.html"}, kSettingsOnly, 1},
        {"desktop_action", {"settings", "http://app.halyx.invalid:8080/settings.html"}, kSettingsOnly, 1},
        // Setup: the URL first, whatever the label.
        {"onboarding_state", settings_page(), kSetupOnly, 1},
        {"onboarding_state", {"main", std::nullopt}, "failure: Cannot verify setup window", 1},
        {"test_desktop_notification", {"onboarding", std::nullopt}, "failure: Cannot verify setup window", 1},
        {"open_notification_settings", {"onboarding", "https://halyx.test/index.html"}, kSetupOnly, 1},
        {"finish_onboarding", {"main", kIntroductionPage}, kSetupOnly, 1},
        {"onboarding_state", {"onboarding", "https://app.halyx.invalid/index.html"}, kSetupOnly, 1},
        // The two tasks check the same way.
        {"desktop_action", {"settings", std::nullopt}, "failure: Cannot verify settings window", 1},
        {"save_desktop_settings", introduction_page(), kSettingsOnly, 0},
    };
    const Json args = {{"user", "u1"}, {"preferences", Json::object()}, {"startup", true},
                       {"action", "open"}, {"startAtSignIn", true}};
    for (const auto& c : cases) {
        Sent sent = send(c.command, args, c.from);
        EXPECT_EQ(sent.answer(), c.want) << c.command << " from " << c.from.label;
        EXPECT_EQ(sent.url_queries, c.url_queries) << c.command << " from " << c.from.label;
    }
    // Nothing ran: no window came forward, nothing was saved or opened.
    EXPECT_TRUE(app.opener_.opened.empty());
    EXPECT_FALSE(app.launch_agent_.registered);
    EXPECT_FALSE(std::filesystem::exists(dir / "preferences.json"));
    // Any address under the local-page scheme passes.
    EXPECT_EQ(send("desktop_action", {{"action", "bogus"}}, {"settings", "halyx://app.halyx.invalid/x"}).answer(),
              "failure: Unknown desktop action");
}

TEST_F(Commands, TheTwoChangingSettingsCommandsRunOffTheMainThread) {
    // The URL query tells on which thread the command ran its caller check.
    const Json args = {{"user", "u"}, {"preferences", Json::object()}, {"startup", true}, {"action", "x"},
                       {"startAtSignIn", true}};
    for (const char* name : kSeven) {
        // The first letter picks the window that passes each command's label check, and the
        // unreadable URL then stops it after exactly one query.
        Sent sent = send(name, args, {name[0] == 'o' || name[0] == 'f' || name[0] == 't' ? "onboarding" : "settings",
                                      std::nullopt});
        // Only these two commands run their caller check off the main thread, which
        // url_query_on_main records.
        const bool task = std::string(name) == "save_desktop_settings" || std::string(name) == "desktop_action";
        ASSERT_EQ(sent.url_queries, 1) << name << ": " << sent.answer();
        EXPECT_EQ(sent.url_query_on_main, !task) << name;
    }
}
