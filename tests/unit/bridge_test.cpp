/*
 * Tests the page bridge. PageReply delivers exactly one answer even when it is copied, raced or
 * dropped. read_page_message turns a message into a command name and an argument object. The arg_*
 * readers produce errors that name both the argument and the command. route_page_call sends
 * built-in "module.command" names through the context's access table and the caller's window, and
 * passes every other name to the application's handler. The BuiltinRoute fixture builds three
 * windows, records which window state queries ran and which names reached the handler.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fake_shell/fake_app.h"
#include "shell/bridge.h"

using namespace halyx_desktop;
using shell::PageCall;
using shell::PageReply;

namespace {

// Collects every result a reply's callback delivers; the mutex is needed because replies are
// answered from several threads, and tests count the entries to prove a single answer.
struct Answers {
    std::mutex mutex;
    std::vector<Result<shell::Json>> got;
    PageReply reply() {
        // The callback captures this, so an Answers must outlive every reply made from it.
        return PageReply([this](Result<shell::Json> r) {
            std::lock_guard lock(mutex);
            got.push_back(std::move(r));
        });
    }
};

}  // namespace

TEST(PageReply, FirstAnswerWinsAcrossThreadsAndCopies) {
    Answers answers;
    {
        PageReply reply = answers.reply();
        std::vector<std::thread> threads;
        // Eight copies race to answer with their own index; only one of them may get through.
        for (int i = 0; i < 8; ++i) threads.emplace_back([copy = reply, i] { copy.ok(i); });
        for (auto& t : threads) t.join();
        // The reply was already answered by the race, so this later failure is dropped.
        reply.fail("late");
        EXPECT_TRUE(reply.answered());
    }
    // Checked after the scope ends, so destroying the last copy must not add a second answer
    // either.
    ASSERT_EQ(answers.got.size(), 1u);
    EXPECT_TRUE(answers.got[0].ok());
}

TEST(PageReply, ADroppedCallIsStillAnswered) {
    Answers answers;
    { PageReply reply = answers.reply(); }
    ASSERT_EQ(answers.got.size(), 1u);
    EXPECT_EQ(answers.got[0].error(), shell::bridge_text::kNoAnswer);
}

TEST(PageMessage, ReadsNameAndArgumentsOrRefuses) {
    auto call = shell::read_page_message(R"({"command":"desktop_settings","args":{"a":1}})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->command, "desktop_settings");
    EXPECT_EQ(call->args["a"], 1);
    // A message without args gets an empty object, not null.
    EXPECT_TRUE(shell::read_page_message(R"({"command":"x"})")->args.is_object());
    // Refused: empty text, broken JSON, a message that is not an object, a missing or non-string
    // command, and args that are not an object.
    for (const char* bad : {"", "{", "[]", R"({"args":{}})", R"({"command":1})", R"({"command":"x","args":[]})"})
        EXPECT_EQ(shell::read_page_message(bad).error(), shell::bridge_text::kUnreadableCall) << bad;
}

TEST(PageArguments, NameTheArgumentAndTheCommand) {
    PageCall call;
    call.command = "finish_onboarding";
    call.args = {{"startAtSignIn", "yes"}, {"user", nullptr}};
    // Error text is "Invalid argument <name> for command <command>: " followed by the reason, here
    // the expected JSON type and the one found.
    EXPECT_EQ(shell::arg_bool(call, "startAtSignIn").error(),
              "Invalid argument startAtSignIn for command finish_onboarding: expected a boolean, got a string");
    EXPECT_EQ(shell::arg_string(call, "user").error(),
              "Invalid argument user for command finish_onboarding: expected a string, got null");
    // A key that is absent gets the reason "missing" rather than a type mismatch.
    EXPECT_EQ(shell::arg_string(call, "action").error(),
              "Invalid argument action for command finish_onboarding: missing");
}

TEST(RoutePageCall, ANameTheHandlerRefusesIsNotFound) {
    fake::FakeApp app;
    Answers answers;
    PageCall call;
    call.command = "Desktop_settings";
    call.reply = answers.reply();
    // The handler returns false, meaning it did not take the name, and route_page_call answers
    // "Command <name> not found" itself.
    shell::route_page_call(app, [](shell::App&, PageCall&) { return false; }, std::move(call));
    ASSERT_EQ(answers.got.size(), 1u);
    EXPECT_EQ(answers.got[0].error(), "Command Desktop_settings not found");
}

TEST(PageMessage, ARepeatedKeyRefusesOnlyTheArgumentThatHoldsIt) {
    // The parsed object keeps one of the two values; the readers must not.
    auto call = shell::read_page_message(
        R"({"command":"save_desktop_settings","args":{"user":"a","user":"b","preferences":{"zoom":1,"zoom":2},)"
        R"("startup":true,"extra":{"x":1,"x":2}}})");
    ASSERT_TRUE(call);
    // The repeated "user" is refused even though the parsed object holds only one of its values.
    EXPECT_EQ(shell::arg_string(*call, "user").error(),
              "Invalid argument user for command save_desktop_settings: given more than once");
    // A repeated key nested inside a record argument is reported with that key's name.
    EXPECT_EQ(shell::arg_value(*call, "preferences").error(),
              "Invalid argument preferences for command save_desktop_settings: the key `zoom` is given more than once");
    // The repetitions in user, preferences and extra do not spoil a different argument that
    // appears only once.
    EXPECT_TRUE(shell::arg_bool(*call, "startup").ok());
    // A repeated key of the message itself leaves nothing certain to read.
    EXPECT_EQ(shell::read_page_message(R"({"command":"a","command":"b"})").error(), shell::bridge_text::kUnreadableCall);
}

TEST(PageReply, AnswersKeepTheirKeysInTheOrderWritten) {
    Answers answers;
    // The dump keeps keys in the order they were written, "zeta" before "alpha", at every level,
    // rather than sorting them.
    answers.reply().ok(shell::Json::parse(R"({"zeta":1,"alpha":[{"b":1,"a":2}]})"));
    ASSERT_EQ(answers.got.size(), 1u);
    EXPECT_EQ(answers.got[0]->dump(), R"({"zeta":1,"alpha":[{"b":1,"a":2}]})");
}

// ---- built-in commands through the access table -------------------------------

namespace {

// The addresses the two local pages report once loaded, under the local-page scheme; the service
// page uses https.
constexpr const char* kSettingsPage = "halyx://app.halyx.invalid/settings.html";
constexpr const char* kIntroPage = "halyx://app.halyx.invalid/index.html";
constexpr const char* kServicePage = "https://halyx.test/app";

// The three windows as the application makes them, the local two showing
// their pages.
struct BuiltinRoute : ::testing::Test {
    fake::FakeApp app;
    std::vector<std::string> handled;  // what reached the application's handler

    void SetUp() override {
        // Each window is built at 640 by 480; a failed build stops SetUp at once.
        for (auto [label, page, local] : {std::tuple{"main", kServicePage, false},
                                          std::tuple{"settings", "settings.html", true},
                                          std::tuple{"onboarding", "index.html", true}}) {
            shell::WindowSpec spec;
            spec.label = label;
            spec.url = page;
            spec.local_page = local;
            spec.width = 640;
            spec.height = 480;
            ASSERT_TRUE(app.windows().build(spec).ok());
        }
        // Built from relative page names, the local windows are then given the addresses they
        // would report. settings gets its own inner size of 612 by 433, so its answer can be told
        // apart from onboarding's 640 by 480.
        app.windows_.windows["settings"].url = kSettingsPage;
        app.windows_.windows["onboarding"].url = kIntroPage;
        app.windows_.windows["settings"].inner = {612, 433};
    }

    // Routes one call from the window; a null url makes the caller's address
    // query fail, as it does for a view that has gone.
    Result<shell::Json> call(const std::string& label, const char* url, const std::string& command,
                                shell::Json args = shell::Json::object()) {
        Answers answers;
        PageCall c;
        c.command = command;
        c.args = std::move(args);
        c.caller.label = label;
        // The address is read only when routing asks for it; returning a failure mimics a view
        // whose address cannot be read.
        c.caller.url = [url]() -> Result<std::string> {
            if (!url) return fail("the web view has gone");
            return std::string(url);
        };
        c.reply = answers.reply();
        // The handler records each name it gets and answers with that name, so a test can see
        // whether a call reached it.
        shell::route_page_call(app, [this](shell::App&, PageCall& p) {
            handled.push_back(p.command);
            p.reply.ok(p.command);
            return true;
        }, std::move(c));
        EXPECT_EQ(answers.got.size(), 1u) << command;
        // When no answer came, a failure is returned so the caller's dereference does not read an
        // empty vector.
        return answers.got.empty() ? Result<shell::Json>(fail("no answer")) : answers.got[0];
    }

    // The window operations the built-in commands ran.
    std::vector<std::string> state_queries() {
        std::vector<std::string> ran;
        for (const auto& c : app.windows_.calls_snapshot())
            if (c.rfind("is_visible", 0) == 0 || c.rfind("inner_size", 0) == 0) ran.push_back(c);
        return ran;
    }
};

}  // namespace

TEST_F(BuiltinRoute, ALocalWindowGetsItsOwnState) {
    app.windows_.windows["settings"].visible = false;
    // Built-in window commands act on the calling window itself, which is why settings answers
    // false here while onboarding stays visible.
    EXPECT_EQ(*call("settings", kSettingsPage, "window.is_visible"), false);
    EXPECT_EQ(*call("settings", kSettingsPage, "window.inner_size"), (shell::Json{{"width", 612}, {"height", 433}}));
    EXPECT_EQ(*call("onboarding", kIntroPage, "window.is_visible"), true);
    EXPECT_EQ(*call("onboarding", kIntroPage, "window.inner_size"), (shell::Json{{"width", 640}, {"height", 480}}));
    EXPECT_EQ(*call("onboarding", kIntroPage, "app.name"), "Halyx");
    EXPECT_EQ(*call("settings", kSettingsPage, "app.version"), "0.4.1");
    // One query per window command, in call order; app.name and app.version run no window
    // operation.
    EXPECT_EQ(state_queries(), (std::vector<std::string>{"is_visible settings", "inner_size settings",
                                                         "is_visible onboarding", "inner_size onboarding"}));
    // Built-in names are answered by the table and never reach the application's handler.
    EXPECT_TRUE(handled.empty());
}

TEST_F(BuiltinRoute, EveryOtherCallerOrNameIsRefusedAndNothingRuns) {
    struct Case {
        const char* window;
        const char* url;
        const char* command;
    };
    // Each case is refused with "not allowed": a window without a grant, a page off the local
    // scheme, an unreadable address, an unknown window, names differing in case, prefix, separator
    // or trailing space, names outside the allowed set, and empty module or command parts.
    const Case cases[] = {
        {"main", kServicePage, "window.is_visible"},
        {"main", kSettingsPage, "window.inner_size"},                   // no grant for the window
        {"settings", kServicePage, "window.inner_size"},                // the page left the local scheme
        {"settings", "https://app.halyx.invalid/settings.html", "window.is_visible"},
        {"onboarding", nullptr, "window.is_visible"},                   // its address cannot be read
        {"about", kSettingsPage, "app.name"},
        {"settings", kSettingsPage, "Window.is_visible"},
        {"settings", kSettingsPage, "window.Inner_size"},
        {"settings", kSettingsPage, "core:window.is_visible"},
        {"settings", kSettingsPage, "window:is_visible.x"},
        {"settings", kSettingsPage, "window.is_visible "},
        {"settings", kSettingsPage, "window.set_title"},
        {"settings", kSettingsPage, "window.close"},
        {"settings", kSettingsPage, "app.exit"},
        {"settings", kSettingsPage, "window.fly"},
        {"settings", kSettingsPage, "nowhere.is_visible"},
        {"settings", kSettingsPage, "."},
        {"settings", kSettingsPage, "window."},
    };
    for (const auto& c : cases) {
        auto answer = call(c.window, c.url, c.command);
        ASSERT_FALSE(answer.ok()) << c.command;
        EXPECT_EQ(answer.error(), std::string("Command ") + c.command + " not allowed") << c.window;
    }
    // Refusal comes before any window operation, so the log shows no state query at all.
    EXPECT_TRUE(state_queries().empty());
    EXPECT_TRUE(handled.empty());
}

TEST_F(BuiltinRoute, NoFacilityCommandFromEitherLocalWindow) {
    int refused = 0;
    // Only the autostart, opener and updater modules are taken, and every command they list is
    // tried from both local windows.
    for (const auto& module : context::builtin_modules()) {
        const std::string name = module.module;
        if (name != "autostart" && name != "opener" && name != "updater") continue;
        for (const auto& command : module.commands) {
            const std::string key = context::command_key(name, command.name);
            for (auto [window, page] : {std::pair{"settings", kSettingsPage}, std::pair{"onboarding", kIntroPage}}) {
                auto answer = call(window, page, key);
                EXPECT_EQ(answer.ok() ? "" : answer.error(), "Command " + key + " not allowed");
                ++refused;
            }
        }
    }
    // Ten commands across the three modules, each tried from two windows, gives 20 refusals.
    EXPECT_EQ(refused, 2 * (3 + 3 + 4));
    // Nothing was registered or opened, so each refusal happened before its command ran.
    EXPECT_TRUE(app.launch_agent_.registered == false && app.opener_.opened.empty());
}

TEST_F(BuiltinRoute, AnAllowedCommandThisShellLacksIsNotAvailable) {
    // These names pass the table from an allowed page but have no implementation here, which gets
    // a separate "is not available" answer.
    for (const char* key : {"window.toggle_maximize", "menu.new", "app.identifier", "webview.list"}) {
        auto answer = call("settings", kSettingsPage, key);
        EXPECT_EQ(answer.ok() ? "" : answer.error(), std::string("Command ") + key + " is not available");
    }
    // Checked first: the same call from the service's page is refused.
    EXPECT_EQ(call("main", kServicePage, "window.toggle_maximize").error(),
              "Command window.toggle_maximize not allowed");
}

TEST_F(BuiltinRoute, ArgumentsTheCommandDoesNotTakeAreRefusedBeforeItRuns) {
    // Arguments are refused before the command runs; the argument's own name is given, or "args"
    // when the whole value is not an object.
    EXPECT_EQ(call("settings", kSettingsPage, "window.inner_size", {{"label", "main"}}).error(),
              "Invalid argument label for command window.inner_size: the command takes no arguments");
    EXPECT_EQ(call("settings", kSettingsPage, "window.is_visible", shell::Json::array({1})).error(),
              "Invalid argument args for command window.is_visible: the arguments are not an object");
    // Neither refused call reached the window, so the log holds no query.
    EXPECT_TRUE(state_queries().empty());
}

TEST_F(BuiltinRoute, TheApplicationsCommandsDoNotGoThroughTheTable) {
    // The seven application commands go straight to the handler, whatever the window or page.
    const char* seven[] = {"desktop_settings", "save_desktop_settings", "desktop_action", "onboarding_state",
                           "finish_onboarding", "test_desktop_notification", "open_notification_settings"};
    auto route_all = [&] {
        handled.clear();
        for (const char* name : seven) {
            // From every window and page, even one the table refuses
            // everything: the handler's own caller checks decide.
            EXPECT_EQ(*call("settings", kSettingsPage, name), name);
            EXPECT_EQ(*call("main", kServicePage, name), name);
            EXPECT_EQ(*call("onboarding", nullptr, name), name);
        }
        EXPECT_EQ(handled.size(), 3 * std::size(seven));
    };
    route_all();
    // A copy of the context with an empty allowed table is installed, and the second pass shows
    // the application commands do not depend on it.
    auto emptied = std::make_shared<context::AppContext>(app.context());
    emptied->access.allowed.clear();
    app.context_ = emptied;
    route_all();
    // An empty name is not refused by the table; it reaches the handler, which here echoes it.
    EXPECT_EQ(*call("settings", kSettingsPage, ""), "") << "an empty name is the application's to refuse";
}
