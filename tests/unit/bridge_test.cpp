#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fake_shell/fake_app.h"
#include "shell/bridge.h"

using namespace halyx_desktop;
using shell::PageCall;
using shell::PageReply;

namespace {

struct Answers {
    std::mutex mutex;
    std::vector<Result<shell::Json>> got;
    PageReply reply() {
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
        for (int i = 0; i < 8; ++i) threads.emplace_back([copy = reply, i] { copy.ok(i); });
        for (auto& t : threads) t.join();
        reply.fail("late");
        EXPECT_TRUE(reply.answered());
    }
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
    EXPECT_TRUE(shell::read_page_message(R"({"command":"x"})")->args.is_object());
    for (const char* bad : {"", "{", "[]", R"({"args":{}})", R"({"command":1})", R"({"command":"x","args":[]})"})
        EXPECT_EQ(shell::read_page_message(bad).error(), shell::bridge_text::kUnreadableCall) << bad;
}

TEST(PageArguments, NameTheArgumentAndTheCommand) {
    PageCall call;
    call.command = "finish_onboarding";
    call.args = {{"startAtSignIn", "yes"}, {"user", nullptr}};
    EXPECT_EQ(shell::arg_bool(call, "startAtSignIn").error(),
              "Invalid argument startAtSignIn for command finish_onboarding: expected a boolean, got a string");
    EXPECT_EQ(shell::arg_string(call, "user").error(),
              "Invalid argument user for command finish_onboarding: expected a string, got null");
    EXPECT_EQ(shell::arg_string(call, "action").error(),
              "Invalid argument action for command finish_onboarding: missing");
}

TEST(RoutePageCall, ANameTheHandlerRefusesIsNotFound) {
    fake::FakeApp app;
    Answers answers;
    PageCall call;
    call.command = "Desktop_settings";
    call.reply = answers.reply();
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
    EXPECT_EQ(shell::arg_string(*call, "user").error(),
              "Invalid argument user for command save_desktop_settings: given more than once");
    EXPECT_EQ(shell::arg_value(*call, "preferences").error(),
              "Invalid argument preferences for command save_desktop_settings: the key `zoom` is given more than once");
    EXPECT_TRUE(shell::arg_bool(*call, "startup").ok());
    // A repeated key of the message itself leaves nothing certain to read.
    EXPECT_EQ(shell::read_page_message(R"({"command":"a","command":"b"})").error(), shell::bridge_text::kUnreadableCall);
}

TEST(PageReply, AnswersKeepTheirKeysInTheOrderWritten) {
    Answers answers;
    answers.reply().ok(shell::Json::parse(R"({"zeta":1,"alpha":[{"b":1,"a":2}]})"));
    ASSERT_EQ(answers.got.size(), 1u);
    EXPECT_EQ(answers.got[0]->dump(), R"({"zeta":1,"alpha":[{"b":1,"a":2}]})");
}
