// The introduction page's commands.
#include "page_calls.h"

#include <filesystem>
#include <future>

#include "commands/onboarding_commands.h"
#include "onboarding/history.h"

using namespace halyx_desktop;
using namespace halyx_desktop::test_support;
using halyx_desktop::testing::read_text;
using halyx_desktop::testing::write_text;
using shell::Json;
namespace fs = std::filesystem;

namespace {

// The hidden main window and the open introduction, as while it is active.
void open_introduction_windows(fake::FakeApp& app) {
    // Builds the main window hidden and the introduction window visible, as while the introduction
    // is active.
    for (const char* label : {"main", "onboarding"}) {
        shell::WindowSpec spec;
        spec.label = label;
        spec.visible = std::string(label) == "onboarding";
        // A failed `ASSERT` here only returns from this helper; the test goes on.
        ASSERT_TRUE(app.windows_.build(spec));
    }
}

class IntroductionCommands : public PageCalls {
protected:
    // Every test starts with both windows built and the active flag set.
    void SetUp() override {
        PageCalls::SetUp();
        open_introduction_windows(app);
        introduction->active.value = true;
    }
    // Stores the session user that the introduction commands read; without it, they fail.
    void session(const std::string& id, const std::string& name = "Ada") {
        service::User user;
        user.id = id;
        user.name = name;
        introduction->session_user.value = user;
    }
    // Sends from the introduction page's window label and URL.
    Sent call(const std::string& command, Json args = Json::object()) {
        return send(command, std::move(args), introduction_page());
    }
    Sent finish(bool start_at_sign_in = true) { return call("finish_onboarding", {{"startAtSignIn", start_at_sign_in}}); }
    // `operator[]` inserts a default, invisible window when the label is absent, so a missing
    // window reads as not visible.
    bool visible(const std::string& label) { return app.windows_.windows[label].visible; }
};

}  // namespace

// Without a session user, the state fails; with one, the name comes back JSON-escaped. Until the
// marker file exists, `startAtSignIn` is true, whatever the launch agent reports.
TEST_F(IntroductionCommands, StateNeedsTheSessionUserAndFollowsTheMarker) {
    EXPECT_EQ(call("onboarding_state").answer(), "failure: Sign in again to finish setup");
    session("u1", "Ada \"Lovelace\"");
    // No marker: on, whatever the launch agent says.
    EXPECT_EQ(call("onboarding_state").answer(),
              R"({"name":"Ada \"Lovelace\"","startAtSignIn":true,"startupManaged":false})");
    // Once the marker exists, `startAtSignIn` follows the launch agent's registration, and a
    // failing query reads as off.
    write_text(dir / "autostart-configured", "1");
    EXPECT_FALSE(commands::onboarding_state(app)->startAtSignIn);
    app.launch_agent_.registered = true;
    EXPECT_TRUE(commands::onboarding_state(app)->startAtSignIn);
    app.launch_agent_.fail = true;
    EXPECT_FALSE(commands::onboarding_state(app)->startAtSignIn);
}

TEST_F(IntroductionCommands, FinishRecordsTheAccountAndBringsTheMainWindowForward) {
    session("u2");
    // File and memory are seeded with the same finished account, so the new one should be appended
    // to both.
    write_text(dir / "onboarding.json", R"({"completed":["u1"]})");
    introduction->completed.value = {"u1"};
    // The JSON text "null" is the page's answer for success.
    EXPECT_EQ(finish(true).answer(), "null");
    EXPECT_EQ(read_text(dir / "onboarding.json"), R"({"completed":["u1","u2"]})");
    EXPECT_EQ(introduction->completed.value, (std::set<std::string>{"u1", "u2"}));
    EXPECT_FALSE(introduction->active.value);
    EXPECT_TRUE(app.launch_agent_.registered);
    EXPECT_TRUE(startup_checked());
    EXPECT_EQ(read_text(dir / "autostart-configured"), "1");
    EXPECT_FALSE(visible("onboarding"));
    // A label that still matches its spec shows the window entry was kept; `operator[]` on a
    // closed window would have made one with an empty label.
    EXPECT_TRUE(app.windows_.windows["onboarding"].spec.label == "onboarding");  // hidden, not closed
    EXPECT_TRUE(app.windows_.windows["onboarding"].unloaded);  // until the next opening reloads it
    EXPECT_TRUE(visible("main"));
    EXPECT_TRUE(app.windows_.windows["main"].focused);

    // Finishing again keeps the id once; turning start at sign-in off follows.
    EXPECT_EQ(finish(false).answer(), "null");
    EXPECT_EQ(read_text(dir / "onboarding.json"), R"({"completed":["u1","u2"]})");
    EXPECT_FALSE(app.launch_agent_.registered);
    EXPECT_FALSE(startup_checked());
}

TEST_F(IntroductionCommands, FinishHoldsTheCompletedLockAcrossTheSave) {
    session("u1");
    bool held_while_hiding = false;
    // Runs before each window operation of the fake and probes the lock only for hiding the
    // introduction.
    app.windows_.before_call = [&](const std::string& call) {
        if (call != "hide onboarding") return;
        // Asked from another thread: the lock belongs to the finishing one.
        held_while_hiding =
            !std::async(std::launch::async, [&] {
                 if (!introduction->completed.mutex.try_lock()) return false;
                 introduction->completed.mutex.unlock();
                 return true;
             }).get();
    };
    EXPECT_EQ(finish().answer(), "null");
    EXPECT_TRUE(held_while_hiding);
}

TEST_F(IntroductionCommands, EachFailureOfFinishAndWhatItLeaves) {
    // The introduction's files live apart from "preferences.json" here, so
    // that its marker can fail on its own.
    const fs::path intro_dir = dir / "introduction";
    // Each case makes finishing fail at one numbered step and says what must be left in memory, in
    // the file and in the windows.
    struct Case {
        const char* step;
        std::string user;
        std::function<void(fake::FakeApp&)> arrange;
        std::string want;
        bool file_holds_account;
    };
    const Case cases[] = {
        {"1 no session user", "", [](fake::FakeApp&) {}, "Sign in again to finish setup", false},
        {"2 start at sign-in", "u1", [](fake::FakeApp& a) { a.launch_agent_.fail = true; },
         "Could not change the startup setting", false},
        {"5 encoding", "\xff", [](fake::FakeApp&) {}, "Cannot save setup", false},
        {"6 temporary file", "u1", [&](fake::FakeApp&) { fs::create_directory(intro_dir / "onboarding.tmp"); },
         "Cannot save setup. Check your app data folder.", false},
        {"7 rename", "u1", [&](fake::FakeApp&) { fs::create_directory(intro_dir / "onboarding.json"); },
         "Cannot save setup. Try again.", false},
        {"8 marker", "u1", [&](fake::FakeApp&) { fs::create_directory(intro_dir / "autostart-configured"); },
         "Cannot save startup preference", true},
        {"12 hide", "u1", [](fake::FakeApp& a) { a.windows_.fail_ops = {"hide"}; }, "Cannot close setup", true},
    };
    for (const auto& c : cases) {
        // A fresh directory for each case, so no file from an earlier case survives.
        fs::remove_all(intro_dir);
        fs::create_directory(intro_dir);
        // A fresh application for each case, so window, launch-agent and tray state from earlier
        // cases does not carry over; the settings object is shared.
        fake::FakeApp fresh(dir.path());
        auto state = std::make_shared<onboarding::Onboarding>(intro_dir, std::set<std::string>{});
        fresh.manage(settings);
        fresh.manage(state);
        // Built as `PageCalls::SetUp` does for its own application, since finishing updates the
        // tray's startup item.
        ASSERT_TRUE(create_tray(fresh, false));
        open_introduction_windows(fresh);
        state->active.value = true;
        // An empty user string stands for no session user.
        if (!c.user.empty()) state->session_user.value = service::User{c.user, "Ada"};
        c.arrange(fresh);

        auto answer = commands::finish_onboarding(fresh, "onboarding", true);
        ASSERT_FALSE(answer.ok()) << c.step;
        EXPECT_EQ(answer.error(), c.want) << c.step;
        // For every case except hiding, memory and the active flag must be untouched.
        const bool before_memory = std::string(c.step) != "12 hide";
        // Memory holds the account only from step 9 on; the flag is cleared in step 10.
        EXPECT_EQ(state->completed.value.empty(), before_memory) << c.step;
        EXPECT_EQ(state->active.value, before_memory) << c.step;
        const fs::path file = intro_dir / "onboarding.json";
        // The file holds the account only when the saved content is exactly this.
        EXPECT_EQ(fs::is_regular_file(file) && read_text(file) == R"({"completed":["u1"]})", c.file_holds_account)
            << c.step;
        // The introduction stays open; the main window does not come forward.
        EXPECT_TRUE(fresh.windows_.windows["onboarding"].visible) << c.step;
        EXPECT_FALSE(fresh.windows_.windows["main"].visible) << c.step;
        // The failed rename leaves the complete temporary file behind.
        if (std::string(c.step) == "7 rename") {
            EXPECT_EQ(read_text(intro_dir / "onboarding.tmp"), R"({"completed":["u1"]})");
        }
    }
}

TEST_F(IntroductionCommands, TestNotificationAndNotificationSettings) {
    // Muted, signed out: the test notification shows all the same.
    settings->accounts.value.preferences["u1"].mutedUntil = app.clock_.now + 60;
    EXPECT_EQ(call("test_desktop_notification").answer(), "null");
    // Posting happens on another thread, so the test polls the notifier.
    ASSERT_TRUE(halyx_desktop::testing::wait_until([&] {
        std::lock_guard lock(app.notifier_.mutex);
        return app.notifier_.posted.size() == 1;
    }));
    EXPECT_EQ(app.notifier_.posted[0].title, "You\u2019re connected to Halyx");
    EXPECT_EQ(app.notifier_.posted[0].body,
              "Your desktop alerts will appear here, even when the Halyx window is closed.");

    // Opens the system's notification pane through the opener.
    EXPECT_EQ(call("open_notification_settings").answer(), "null");
    EXPECT_EQ(app.opener_.opened,
              std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.notifications"});
    // When the opener fails, the page gets guidance text instead of the opener's error.
    app.opener_.fail_opens = "no handler for x-apple.systempreferences";
    EXPECT_EQ(call("open_notification_settings").answer(), "failure: Open your system notification settings.");
}
