// The settings page's commands: the state query, the save and the actions.
#include "page_calls.h"

#include <cmath>
#include <filesystem>
#include <future>
#include <limits>

#include "commands/settings_commands.h"
#include "preferences/store.h"

using namespace halyx_desktop;
using namespace halyx_desktop::test_support;
using halyx_desktop::testing::read_text;
using halyx_desktop::testing::write_text;
using preferences::Preferences;
using shell::Json;
namespace fs = std::filesystem;

namespace {

using SettingsCommands = PageCalls;
// Run again under ThreadSanitizer by scripts/test.sh.
using CommandLocks = PageCalls;

// The default preferences record, in the exact compact key order the state query writes it; the
// first save of an account starts from these values too.
const char* const kDefaultRecord =
    R"({"zoom":1.0,"mutedUntil":0,"quietEnabled":false,"quietStart":1080,"quietEnd":480,"groupUpdates":true,"autoUpdates":true})";

// An update check running on its own thread: it holds the check lock for
// its whole run, until this goes.
class RunningCheck {
public:
    // The thread takes the check lock, reports through holding_, then blocks on release_. The
    // constructor waits for that report, so the lock is surely held once construction returns.
    // Tests that expect a busy update state therefore cannot run before the thread gets the lock.
    explicit RunningCheck(updates::Updates& state) {
        thread_ = std::thread([&state, this] {
            std::lock_guard lock(state.check_lock);
            holding_.set_value();
            release_.get_future().wait();
        });
        holding_.get_future().wait();
    }
    // Release comes before join: the thread waits on release_, so joining first would never
    // return. Joining also keeps the promises, which the thread reaches through this, alive until
    // it is done.
    ~RunningCheck() {
        release_.set_value();
        thread_.join();
    }

private:
    // Each promise is set once: holding_ by the thread after locking, release_ by the destructor.
    std::promise<void> holding_, release_;
    std::thread thread_;
};

// Builds the save command's arguments. startup defaults to false, so a save that leaves it out
// turns start at sign-in off (the u2 save below unregisters the launch agent).
Json save_args(const std::string& user, Json preferences, bool startup = false) {
    return {{"user", user}, {"preferences", std::move(preferences)}, {"startup", startup}};
}

}  // namespace

// The whole answer is compared as text, so key order and compact output are part of the contract.
// After sign-in, alertsPaused turns true because u1's mutedUntil lies 60 seconds ahead. startup
// follows the launch agent's registration, and updateReady follows whether ready_update holds a
// value.
TEST_F(SettingsCommands, TheViewSignedOutAndSignedIn) {
    // Signed out, right after set-up: every key, in order, compact.
    const std::string version = app.context().identity.version.to_string();
    EXPECT_EQ(send("desktop_settings").answer(),
              std::string(R"({"alertsPaused":false,"user":null,"preferences":)") + kDefaultRecord +
                  R"(,"connection":"Connecting","unread":null,"startup":false,"startupManaged":false,)"
                  R"("updatesManaged":false,"updateMessage":"Not checked yet","updateReady":false,)"
                  R"("updateBusy":false,"updateProgress":null,"updateConfigured":true,"version":")" +
                  version + "\"}");
    // Signed out, another account's mute does not count.
    settings->accounts.value.preferences["u1"].mutedUntil = app.clock_.now + 60;
    // Called directly to read the field; u1's mute is ignored while no account is signed in.
    EXPECT_FALSE(commands::desktop_settings(app).alertsPaused);

    sign_in("u1");
    // A double that needs 17 significant digits; the expected text shows it is written back
    // without rounding.
    settings->accounts.value.preferences["u1"].zoom = 1.2000000000000002;
    settings->connection.value = "Notifications connected";
    // The largest uint64 must come out digit for digit in the answer.
    settings->unread.value = 18446744073709551615u;
    updates->update_message.value = "Update 9.9.9 is ready";
    updates->update_progress.value = 100;
    updates->ready_update.value = updates::ReadyUpdate{};
    app.launch_agent_.registered = true;
    EXPECT_EQ(send("desktop_settings").answer(),
              R"({"alertsPaused":true,"user":"u1","preferences":{"zoom":1.2000000000000002,"mutedUntil":1700000060,)"
              R"("quietEnabled":false,"quietStart":1080,"quietEnd":480,"groupUpdates":true,"autoUpdates":true},)"
              R"("connection":"Notifications connected","unread":18446744073709551615,"startup":true,)"
              R"("startupManaged":false,"updatesManaged":false,"updateMessage":"Update 9.9.9 is ready",)"
              R"("updateReady":true,"updateBusy":false,"updateProgress":100,"updateConfigured":true,"version":")" +
                  version + "\"}");
    // A failing launch agent reads as "not registered".
    app.launch_agent_.fail = true;
    // A failing launch agent makes the field false instead of failing the whole query.
    EXPECT_FALSE(commands::desktop_settings(app).startup);
}

// The stored record has zoom 2 and mutedUntil 99. The save sends 3 and 5 for these, yet both old
// values stay, because only quietEnabled, quietStart, quietEnd, groupUpdates and autoUpdates are
// taken. startup true registers the launch agent and writes the autostart-configured marker.
TEST_F(SettingsCommands, SaveStoresFiveFieldsAndAppliesStartAtSignIn) {
    write_text(dir / "preferences.json", R"({"u1":{"zoom":2,"mutedUntil":99}})");
    settings->accounts.value.preferences = *preferences::load_preferences(dir / "preferences.json");
    sign_in("u1");
    // zoom is checked but not stored, mutedUntil ignored.
    Sent sent = send("save_desktop_settings",
                     save_args("u1", {{"zoom", 3.0}, {"mutedUntil", 5}, {"quietEnabled", true}, {"quietStart", 60},
                                      {"quietEnd", 120}, {"groupUpdates", false}, {"autoUpdates", false}},
                               true));
    EXPECT_EQ(sent.answer(), "null");
    // Positional, in the same order as the keys of kDefaultRecord.
    const Preferences want{2.0, 99, true, 60, 120, false, false};
    EXPECT_EQ(memory().at("u1"), want);
    // The file, read back, holds the same records as memory.
    EXPECT_EQ(*preferences::load_preferences(dir / "preferences.json"), memory());
    EXPECT_TRUE(app.launch_agent_.registered);
    EXPECT_TRUE(fs::exists(dir / "autostart-configured"));
    EXPECT_TRUE(startup_checked());
    EXPECT_EQ(commands::desktop_settings(app).preferences, want);

    // The first save of another account starts from the default record; the
    // array form is a record too.
    sign_in("u2");
    // The array form gives zoom, mutedUntil, quietEnabled, quietStart and quietEnd. zoom 0.5
    // passes the range check but is not stored, mutedUntil 7 is ignored, and the missing last two
    // take the default true. startup is false here, so the agent is unregistered.
    EXPECT_EQ(send("save_desktop_settings", save_args("u2", Json::array({0.5, 7, true, 0, 1439}))).answer(), "null");
    EXPECT_EQ(memory().at("u2"), (Preferences{1.0, 0, true, 0, 1439, true, true}));
    EXPECT_FALSE(app.launch_agent_.registered);
    EXPECT_FALSE(startup_checked());
    // Quiet hours that start and end together are fine while they are off.
    EXPECT_EQ(send("save_desktop_settings",
                   save_args("u2", {{"quietEnabled", false}, {"quietStart", 300}, {"quietEnd", 300}}))
                  .answer(),
              "null");
}

// Every refused save must leave memory, the file and the launch agent as they were. The cases show
// that text size is checked before quiet hours, and that 1440 and 4294967295 are out of range. The
// account must match exactly, including case and trailing spaces. A directory named
// preferences.tmp blocks the save's temporary file.
TEST_F(SettingsCommands, ARefusedSaveLeavesMemoryAndFileAsTheyWere) {
    const std::string before = R"({"u1":{"zoom":2.0,"mutedUntil":0,"quietEnabled":false,"quietStart":1080,)"
                               R"("quietEnd":480,"groupUpdates":true,"autoUpdates":true}})";
    write_text(dir / "preferences.json", before);
    settings->accounts.value.preferences = *preferences::load_preferences(dir / "preferences.json");
    const auto stored = memory();
    // The command answer is "failure: " followed by the error text; the direct call at the end
    // gets the bare text.
    const std::string kTextSize = "failure: Text size must be between 25% and 500%";
    const std::string kQuiet = "failure: Choose different valid start and end times for quiet hours";
    const std::string kAccount = "failure: Your account changed. Reopen desktop settings.";
    const std::string kNotSaved = "failure: Could not save desktop preferences";
    struct Case {
        std::optional<std::string> signed_in;
        Json args;
        std::string want;
        // Runs before the send; only the last case uses it, so its directory does not affect
        // earlier cases.
        std::function<void()> arrange = [] {};
    };
    const Case cases[] = {
        {"u1", save_args("u1", {{"zoom", 0.2}}), kTextSize},
        {"u1", save_args("u1", {{"zoom", 5.0001}}), kTextSize},
        // Both rules broken: the text size is reported.
        {"u1", save_args("u1", {{"zoom", 0}, {"quietStart", 1440}}), kTextSize},
        {"u1", save_args("u1", {{"quietStart", 1440}}), kQuiet},
        {"u1", save_args("u1", {{"quietEnd", 4294967295u}}), kQuiet},
        {"u1", save_args("u1", {{"quietEnabled", true}, {"quietStart", 10}, {"quietEnd", 10}}), kQuiet},
        {std::nullopt, save_args("u1", Json::object()), kAccount},
        {"u2", save_args("u1", Json::object()), kAccount},
        {"u1", save_args("U1", Json::object()), kAccount},
        {"u1", save_args("u1 ", Json::object()), kAccount},
        {"u1", save_args("u1", {{"quietStart", 1}}), kNotSaved, [&] { fs::create_directory(dir / "preferences.tmp"); }},
    };
    for (const auto& c : cases) {
        c.arrange();
        // Sets the signed-in account directly, so the signed-out and other-account cases need no
        // sign-in or sign-out.
        settings->accounts.value.account = c.signed_in;
        EXPECT_EQ(send("save_desktop_settings", c.args, settings_page()).answer(), c.want) << c.args.dump();
        EXPECT_EQ(memory(), stored) << c.args.dump();
        EXPECT_EQ(read_text(dir / "preferences.json"), before) << c.args.dump();
        EXPECT_FALSE(app.launch_agent_.registered);
    }
    // The rename fails: the file stays, the written sibling stays.
    fs::remove(dir / "preferences.tmp");
    fs::rename(dir / "preferences.json", dir / "moved.json");
    fs::create_directory(dir / "preferences.json");
    EXPECT_EQ(send("save_desktop_settings", save_args("u1", {{"quietStart", 1}})).answer(), kNotSaved);
    EXPECT_EQ(memory(), stored);
    EXPECT_NE(read_text(dir / "preferences.tmp").find("\"quietStart\":1,"), std::string::npos);
    // A zoom no page can send as JSON is refused all the same.
    for (double zoom : {std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_EQ(commands::save_desktop_settings(app, "u1", Preferences{zoom}, false).error(),
                  "Text size must be between 25% and 500%");
}

// The preferences are stored before start at sign-in is changed. If the launch agent then fails,
// the answer carries the startup error, but the new record stays in memory and in the view, and
// the startup marker is not reported.
TEST_F(SettingsCommands, StartAtSignInFailingAfterTheSaveKeepsThePreferences) {
    sign_in("u1");
    app.launch_agent_.fail = true;
    EXPECT_EQ(send("save_desktop_settings", save_args("u1", {{"quietEnabled", true}}, true)).answer(),
              "failure: Could not change the startup setting");
    EXPECT_TRUE(memory().at("u1").quietEnabled);
    EXPECT_TRUE(commands::desktop_settings(app).preferences.quietEnabled);
    EXPECT_FALSE(startup_checked());
}

TEST_F(SettingsCommands, EveryAction) {
    // A hidden main window, so the open action can be seen to show and focus it.
    shell::WindowSpec main;
    main.label = "main";
    main.visible = false;
    ASSERT_TRUE(app.windows_.build(main));
    // Sends one desktop_action and gives back its answer as text.
    auto action = [&](const std::string& name) { return send("desktop_action", {{"action", name}}).answer(); };

    // Signed out.
    EXPECT_EQ(action("mute"), "failure: Sign in to change notification preferences");
    EXPECT_EQ(action("reset_zoom"), "failure: Sign in to reset your text size");
    // Refused actions write no preferences file at all.
    EXPECT_FALSE(fs::exists(dir / "preferences.json"));

    sign_in("u1");
    EXPECT_EQ(action("mute"), "null");
    // mute pauses alerts for 3600 seconds from the fake clock's now; resume then sets mutedUntil
    // back to 0.
    EXPECT_EQ(memory().at("u1").mutedUntil, app.clock_.now + 3600);
    EXPECT_EQ(action("resume"), "null");
    EXPECT_EQ(memory().at("u1").mutedUntil, 0);

    settings->accounts.value.preferences["u1"].zoom = 2.5;
    app.windows_.windows["main"].zoom = 2.5;
    // reset_zoom sets both the stored zoom and the main window's zoom back to 1.0.
    EXPECT_EQ(action("reset_zoom"), "null");
    EXPECT_EQ(memory().at("u1").zoom, 1.0);
    EXPECT_EQ(app.windows_.windows["main"].zoom, 1.0);

    EXPECT_EQ(action("open"), "null");
    EXPECT_TRUE(app.windows_.windows["main"].visible);
    EXPECT_TRUE(app.windows_.windows["main"].focused);

    EXPECT_EQ(action("reconnect"), "null");
    // One reconnect raises the signal once: the first take succeeds, and the second finds it
    // already taken.
    EXPECT_TRUE(settings->reconnect_signal.try_take());
    EXPECT_FALSE(settings->reconnect_signal.try_take());

    // The test notification ignores the mute.
    settings->accounts.value.preferences["u1"].mutedUntil = app.clock_.now + 60;
    EXPECT_EQ(action("test"), "null");
    // The notification is posted off this thread, so the test polls the fake notifier's list under
    // its mutex.
    ASSERT_TRUE(halyx_desktop::testing::wait_until([&] {
        std::lock_guard lock(app.notifier_.mutex);
        return app.notifier_.posted.size() == 1;
    }));
    EXPECT_EQ(app.notifier_.posted[0].title, "Halyx notifications are ready");
    EXPECT_EQ(app.notifier_.posted[0].body, "This is a test alert from your desktop app.");

    // Action names match exactly: case, surrounding spaces, a hyphen in place of the underscore,
    // or a shortened name all give the unknown-action answer.
    for (const char* unknown : {"Mute", "mute ", " open", "", "check-update", "install"})
        EXPECT_EQ(action(unknown), "failure: Unknown desktop action") << unknown;
}

// While another thread holds the check lock, both the direct query and the command report
// updateBusy instead of waiting. If they waited, the test would hang, because RunningCheck
// releases the lock only at the end of its scope.
TEST_F(CommandLocks, APollWhileACheckHoldsTheUpdateLockAnswersAtOnce) {
    {
        RunningCheck check(*updates);
        EXPECT_TRUE(commands::desktop_settings(app).updateBusy);
        EXPECT_NE(send("desktop_settings").answer().find(R"("updateBusy":true)"), std::string::npos);
    }
    EXPECT_FALSE(commands::desktop_settings(app).updateBusy);
}

// Two threads each save 20 records, alternating a and b, while this thread keeps polling. Each
// poll must see a quiet-hours pair from one whole record: the default from before the first save,
// a, or b. At the end the file must equal memory, so the last record stored in memory was also the
// last one written.
TEST_F(CommandLocks, SavesRacingPollsNeverShowHalfARecordOrUndoEachOther) {
    sign_in("u1");
    // Two records whose quiet hours only ever change together.
    const Preferences a{1.0, 0, true, 100, 200, true, true};
    const Preferences b{1.0, 0, true, 300, 400, true, true};
    // 40 is 2 threads times 20 saves; the poll loop stops when it reaches zero.
    std::atomic<int> saves_left{40};
    std::vector<std::thread> savers;
    for (int t = 0; t < 2; ++t) {
        savers.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // (i + t) % 2 makes the two threads save opposite records at each step.
                EXPECT_TRUE(commands::save_desktop_settings(app, "u1", (i + t) % 2 ? a : b, false));
                saves_left--;
            }
        });
    }
    // The page's poll runs on the main thread meanwhile.
    while (saves_left > 0) {
        const auto view = commands::desktop_settings(app);
        const auto start = view.preferences.quietStart;
        const auto end = view.preferences.quietEnd;
        EXPECT_TRUE((start == 1080 && end == 480) || (start == 100 && end == 200) || (start == 300 && end == 400))
            << start << "-" << end;
    }
    for (auto& s : savers) s.join();
    EXPECT_EQ(*preferences::load_preferences(dir / "preferences.json"), memory());
}

// The command answers must equal what the update operations return directly, with the "failure: "
// prefix added.
TEST_F(SettingsCommands, UpdateActionsAnswerWhatTheUpdateOperationsAnswer) {
    // With a check running, a second check ends at once; nothing is ready to
    // install. Neither waits for the network.
    {
        RunningCheck check(*updates);
        const Status direct = updates::check_for_update(app);
        ASSERT_FALSE(direct.ok());
        EXPECT_EQ(send("desktop_action", {{"action", "check_update"}}).answer(), "failure: " + direct.error());
    }

    // With nothing ready, install fails at once and the app does not restart.
    const Status install = updates::install_ready_update(app);
    ASSERT_FALSE(install.ok());
    EXPECT_EQ(send("desktop_action", {{"action", "install_update"}}).answer(), "failure: " + install.error());
    EXPECT_EQ(app.restarts, 0);
}

// An install with a ready update replaces the program file's contents and restarts the app, but
// the command never replies by itself. Only at shutdown is the pending call let go, with the
// bridge's no-answer text.
TEST_F(SettingsCommands, AnInstallUnderWayIsNeverAnsweredByTheCommand) {
    app.program = dir / "halyx-desktop";
    write_text(app.program, "old program");
    updates->ready_update.value = updates::ReadyUpdate{"9.9.9", "#!/bin/sh\nnew program\n"};
    auto answers = std::make_shared<std::vector<Result<Json>>>();
    auto mutex = std::make_shared<std::mutex>();
    shell::PageCall call;
    call.command = "desktop_action";
    call.args = {{"action", "install_update"}};
    // The call comes from the settings page, whose URL the caller reports as kSettingsPage.
    call.caller = {"settings", [] { return Result<std::string>(std::string(kSettingsPage)); }};
    // The reply may run on another thread, so the answers are kept under a shared mutex. The
    // shared pointers keep both alive for as long as the reply holds them.
    call.reply = shell::PageReply([answers, mutex](Result<Json> answer) {
        std::lock_guard lock(*mutex);
        answers->push_back(std::move(answer));
    });
    shell::route_page_call(app, invoke_handler, std::move(call));
    ASSERT_TRUE(halyx_desktop::testing::wait_until([&] { return app.restarts == 1; }));
    EXPECT_EQ(read_text(app.program), "#!/bin/sh\nnew program\n");
    // A grace period to catch a late reply; an empty list after it is the expected state, not a
    // proof that no reply will ever come.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard lock(*mutex);
        EXPECT_TRUE(answers->empty());
    }
    // The application ends: the call is let go (the backend has answered the
    // page by then) without an answer of the command's own.
    app.runtime().shutdown();
    std::lock_guard lock(*mutex);
    ASSERT_EQ(answers->size(), 1u);
    EXPECT_EQ(answers->at(0).error(), shell::bridge_text::kNoAnswer);
}
