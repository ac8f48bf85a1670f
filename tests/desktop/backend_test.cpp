// The GTK backend and the real binary on a private headless desktop.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app_main.h"
#include "context/context.h"
#include "startup_messages.h"
#include "pump.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/gtk_windows.h"
#include "shell/single_instance.h"
#include "support/files.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace halyx_desktop;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<const context::AppContext> test_context() {
    return *context::build_context({});
}

using halyx_desktop::testing::read_all;
using halyx_desktop::testing::wait_exit;
using halyx_desktop::testing::write_text;

// Starts the real binary with its own data and config directories.
halyx_desktop::testing::Child spawn_app(const std::vector<std::string>& args, const fs::path& home) {
    return halyx_desktop::testing::spawn(
        args, {{"XDG_DATA_HOME", (home / "data").string()}, {"XDG_CONFIG_HOME", (home / "config").string()}});
}

class TempHome : public ::testing::Test {
protected:
    void SetUp() override {
        home = fs::temp_directory_path() /
               ("halyx-home-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home);
        fs::create_directories(home);
    }
    void TearDown() override { fs::remove_all(home); }
    fs::path home;
};

}  // namespace

TEST(GtkBackend, RunsSetupOnceAndEndsWithTheStatusAsked) {
    char arg0[] = "halyx-desktop";
    char* argv[] = {arg0, nullptr};
    shell::gtk::GtkBackend backend(1, argv);
    int setups = 0;
    bool setup_on_main = false;
    shell::AppBuilder builder;
    builder.setup([&](shell::App& app) -> Status {
        setups++;
        setup_on_main = app.on_main_thread();
        // Quit from another thread, as the tray's worker-side callers would.
        std::thread([&app] { app.exit(7); }).detach();
        return success();
    });
    ASSERT_TRUE(backend.build(std::move(builder), test_context()).ok());
    EXPECT_EQ(backend.run(), 7);
    EXPECT_EQ(setups, 1);
    EXPECT_TRUE(setup_on_main);
}

TEST(GtkBackend, FailingSetupEndsWith101AndTheReport) {
    char arg0[] = "halyx-desktop";
    char* argv[] = {arg0, nullptr};
    shell::gtk::GtkBackend backend(1, argv);
    shell::AppBuilder builder;
    builder.setup([](shell::App&) -> Status { return fail("Invalid HALYX_DESKTOP_URL"); });
    ASSERT_TRUE(backend.build(std::move(builder), test_context()).ok());
    ::testing::internal::CaptureStderr();
    int status = backend.run();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Failed to setup app: error encountered during setup hook: Invalid HALYX_DESKTOP_URL\n");
    EXPECT_EQ(status, 101);
}

TEST(GtkBackend, MainThreadWorkFromWorkersIsAnswered) {
    char arg0[] = "halyx-desktop";
    char* argv[] = {arg0, nullptr};
    shell::gtk::GtkBackend backend(1, argv);
    std::atomic<int> answered{0};
    shell::AppBuilder builder;
    builder.setup([&](shell::App& app) -> Status {
        for (int i = 0; i < 4; ++i) {
            app.runtime().spawn([&app, &answered](std::stop_token) {
                bool on_main = shell::run_on_main(app, [&app] { return app.on_main_thread(); });
                if (on_main && !app.on_main_thread()) answered++;
                if (answered == 4) app.exit(0);
            });
        }
        return success();
    });
    ASSERT_TRUE(backend.build(std::move(builder), test_context()).ok());
    EXPECT_EQ(backend.run(), 0);
    EXPECT_EQ(answered.load(), 4);
}

// Work for the main thread waits for the loop: a second launch can arrive
// before the loop runs, and tasks can post after it has ended. Neither runs
// on the posting thread.
TEST(GtkBackend, MainThreadWorkWaitsForTheLoopBeforeAndAfterIt) {
    char arg0[] = "halyx-desktop";
    char* argv[] = {arg0, nullptr};
    shell::gtk::GtkBackend backend(1, argv);
    const auto main_thread = std::this_thread::get_id();
    std::atomic<int> ran{0};
    std::thread::id ran_on[2];
    auto record = [&](int i) {
        return [&, i] {
            ran_on[i] = std::this_thread::get_id();
            ran++;
        };
    };
    std::atomic<bool> handed_over{false};
    shell::AppBuilder builder;
    builder.single_instance([&](shell::App& a, const std::vector<std::string>&, const std::string&,
                                const std::string&) {
        a.post_to_main(record(0));
        handed_over = true;
    });
    builder.setup([&](shell::App& a) -> Status {
        // A task that posts once the loop has ended, while the application
        // winds down.
        a.runtime().spawn([&a, record](std::stop_token stop) {
            while (!stop.stop_requested()) std::this_thread::sleep_for(10ms);
            a.post_to_main(record(1));
        });
        std::thread([&a, &ran] {
            halyx_desktop::testing::wait_until([&] { return ran == 1; });
            a.exit(0);
        }).detach();
        return success();
    });
    auto context = test_context();
    ASSERT_TRUE(backend.build(std::move(builder), context).ok());

    // A second launch between building the application and running its loop.
    shell::SingleInstance second(context->config.identifier);
    auto outcome = second.acquire({{"halyx-desktop"}, "/", "", ""});
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    ASSERT_EQ(*outcome, shell::SingleInstance::Outcome::HandedOver);
    ASSERT_TRUE(halyx_desktop::testing::wait_until([&] { return handed_over.load(); }));
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(backend.run(), 0);
    EXPECT_EQ(ran_on[0], main_thread);
    // The task's work was answered before run() returned, on the main thread.
    EXPECT_EQ(ran.load(), 2);
    EXPECT_EQ(ran_on[1], main_thread);
}

TEST_F(TempHome, SecondLaunchHandsOverAndEndsWithZero) {
    auto first = spawn_app({HALYX_BINARY}, home);
    const fs::path data = home / "data" / "app.halyxware.desktop";
    ASSERT_TRUE(halyx_desktop::testing::wait_until(
        [&] { return fs::exists(data / "notification-icon.png"); }, 20s)) << read_all(first.err);

    for (const char* extra : {"--tray", "--other"}) {
        auto second = spawn_app({HALYX_BINARY, extra}, home);
        // Ended well within D-Bus's 25 seconds for a call nobody answers.
        EXPECT_EQ(wait_exit(second.pid, 20s), 0) << extra;
        EXPECT_EQ(read_all(second.err), "");
    }
    // The first instance is still running.
    EXPECT_EQ(wait_exit(first.pid, 200ms), std::nullopt);
    kill(first.pid, SIGTERM);
    wait_exit(first.pid, 10s);
}

// A home on a file system that takes no locks (NFS without its lock
// service): the program starts all the same and says once where its lock is
// kept instead, and a later launch hands over to it.
TEST_F(TempHome, AHomeThatTakesNoLocksStartsAndALaterLaunchHandsOver) {
    auto env = halyx_desktop::testing::refusing_locks_below(HALYX_LOCKLESS, home);
    env["XDG_DATA_HOME"] = (home / "data").string();
    env["XDG_CONFIG_HOME"] = (home / "config").string();
    auto first = halyx_desktop::testing::spawn({HALYX_BINARY, "--tray"}, env);
    const fs::path data = home / "data" / "app.halyxware.desktop";
    ASSERT_TRUE(halyx_desktop::testing::wait_until(
        [&] { return fs::exists(data / "notification-icon.png") || wait_exit(first.pid, 0ms).has_value(); }, 60s));
    ASSERT_TRUE(fs::exists(data / "notification-icon.png")) << read_all(first.err);

    auto second = halyx_desktop::testing::spawn({HALYX_BINARY}, env);
    EXPECT_EQ(wait_exit(second.pid, 60s), 0);
    const std::string lock_note = "The single-instance lock is kept in ";
    const std::string refused = ": " + (data / "instance.lock").string() + " cannot be locked (No locks available)\n";
    const std::string second_said = read_all(second.err);
    EXPECT_EQ(halyx_desktop::testing::occurrences(second_said, lock_note), 1u) << second_said;
    EXPECT_EQ(halyx_desktop::testing::occurrences(second_said, refused), 1u) << second_said;
    // It brought the running program forward.
    EXPECT_TRUE(halyx_desktop::testing::wait_until(
        [&] {
            return !halyx_desktop::testing::run_command("xdotool search --onlyvisible --pid " +
                                                        std::to_string(first.pid) + " 2>/dev/null")
                        .empty();
        },
        60s));
    EXPECT_EQ(wait_exit(first.pid, 0ms), std::nullopt);
    kill(first.pid, SIGTERM);
    wait_exit(first.pid, 10s);
    const std::string first_said = read_all(first.err);
    EXPECT_EQ(halyx_desktop::testing::occurrences(first_said, lock_note), 1u) << first_said;
    if (const fs::path kept = halyx_desktop::testing::lock_kept_in(first_said); !kept.empty()) fs::remove(kept);
}

// A start that ends with 101 after it took the single-instance place leaves
// no socket behind: not the directory it made for it in the temporary
// directory, nor its path in the lock file. One finds no display; another is
// given a temporary directory whose path leaves the socket's too long.
TEST_F(TempHome, AFailedStartLeavesNoSocketBehind) {
    if (fs::exists("/run/user/" + std::to_string(getuid())))
        GTEST_SKIP() << "this user has a runtime directory of the login manager's";
    halyx_desktop::testing::TempDir short_tmp;
    const struct {
        fs::path tmp;
        std::string said;
    } cases[] = {
        {short_tmp.path(), "Halyx could not start: cannot open a display"},
        {home / std::string(60, 't'), "Halyx could not start: the single-instance socket path is too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        fs::create_directories(c.tmp);
        auto app = halyx_desktop::testing::spawn({HALYX_BINARY}, {{"XDG_DATA_HOME", (home / "data").string()},
                                                                  {"XDG_CONFIG_HOME", (home / "config").string()},
                                                                  {"XDG_RUNTIME_DIR", ""},
                                                                  {"TMPDIR", c.tmp.string()},
                                                                  {"GDK_BACKEND", "x11"},
                                                                  {"DISPLAY", ":7391"}});
        EXPECT_EQ(wait_exit(app.pid, 60s), 101);
        const std::string said = read_all(app.err);
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(halyx_desktop::testing::files_in(c.tmp), std::set<std::string>{});
        EXPECT_EQ(halyx_desktop::testing::read_text(home / "data" / "app.halyxware.desktop" / "instance.lock"), "");
    }
}

// One program per user and data folder, whatever runtime directory each
// launch was given. One the socket cannot go in (another user's, as su leaves
// it behind, or one open to others) sends the program's socket to the
// temporary directory; a later launch with the user's own still finds the
// program and brings it forward, and so does the other order. Another data
// folder is another program.
TEST_F(TempHome, EachDataFolderHasOneProgramWhateverRuntimeDirectoryALaunchHas) {
    // Short paths: a socket's path has room for 107 bytes.
    halyx_desktop::testing::TempDir dirs;
    const fs::path own = dirs / "own";
    const fs::path unusable = dirs / "unusable";
    fs::create_directories(own);
    fs::permissions(own, fs::perms::owner_all);
    fs::create_directories(unusable);
    if (::geteuid() == 0) {
        fs::permissions(unusable, fs::perms::owner_all);
        ASSERT_EQ(::chown(unusable.c_str(), 65534, 65534), 0);
    } else {
        fs::permissions(unusable, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    }
    const fs::path tmp = dirs / "tmp";
    fs::create_directories(tmp);
    auto launch = [&](const fs::path& runtime, const fs::path& data, std::vector<std::string> args) {
        args.insert(args.begin(), HALYX_BINARY);
        return halyx_desktop::testing::spawn(args, {{"XDG_DATA_HOME", data.string()},
                                                    {"XDG_CONFIG_HOME", (home / "config").string()},
                                                    {"XDG_RUNTIME_DIR", runtime.string()},
                                                    {"TMPDIR", tmp.string()}});
    };
    auto started = [&](const halyx_desktop::testing::Child& app, const fs::path& data) {
        return halyx_desktop::testing::wait_until(
            [&] {
                return fs::exists(data / "app.halyxware.desktop" / "notification-icon.png") ||
                       wait_exit(app.pid, 0ms).has_value();
            },
            20s) &&
               fs::exists(data / "app.halyxware.desktop" / "notification-icon.png");
    };
    auto visible_windows = [](pid_t pid) {
        return halyx_desktop::testing::run_command("xdotool search --onlyvisible --pid " + std::to_string(pid) +
                                                   " 2>/dev/null");
    };
    auto end = [](const halyx_desktop::testing::Child& app) {
        kill(app.pid, SIGTERM);
        if (!wait_exit(app.pid, 10s)) {
            kill(app.pid, SIGKILL);
            wait_exit(app.pid, 5s);
        }
    };

    const std::pair<fs::path, fs::path> orders[] = {{unusable, own}, {own, unusable}};
    for (const auto& [first_runtime, second_runtime] : orders) {
        SCOPED_TRACE("first in " + first_runtime.filename().string());
        const fs::path data = home / "data";
        fs::remove_all(data);
        // Started at sign-in after a choice was applied: no window until a
        // launch brings one forward.
        fs::create_directories(data / "app.halyxware.desktop");
        write_text(data / "app.halyxware.desktop" / "autostart-configured", "");
        auto first = launch(first_runtime, data, {"--tray"});
        ASSERT_TRUE(started(first, data)) << read_all(first.err);
        auto second = launch(second_runtime, data, {});
        const auto status = wait_exit(second.pid, 60s);
        EXPECT_EQ(status, 0);
        if (!status) end(second);
        EXPECT_EQ(read_all(second.err), "");
        EXPECT_TRUE(halyx_desktop::testing::wait_until([&] { return !visible_windows(first.pid).empty(); }, 60s));
        EXPECT_EQ(wait_exit(first.pid, 0ms), std::nullopt);
        end(first);
    }

    auto a = launch(own, home / "data-a", {"--tray"});
    auto b = launch(own, home / "data-b", {"--tray"});
    EXPECT_TRUE(started(a, home / "data-a")) << read_all(a.err);
    EXPECT_TRUE(started(b, home / "data-b")) << read_all(b.err);
    EXPECT_EQ(wait_exit(a.pid, 0ms), std::nullopt);
    EXPECT_EQ(wait_exit(b.pid, 0ms), std::nullopt);
    end(a);
    end(b);
}

// A file that an install left beside the program file when the program ended
// in the middle of it goes at the next start, and only that: names that only
// look like one, a folder, a link and another user's file stay. A later
// launch, which hands over, removes nothing: the file may be the running
// instance's install.
TEST_F(TempHome, TheNextStartRemovesWhatAnUnfinishedInstallLeftBesideTheProgram) {
    const fs::path bin = home / "bin";
    fs::create_directories(bin);
    const fs::path program = bin / "halyx-desktop";
    fs::copy_file(HALYX_BINARY, program);
    const fs::path left = bin / ".halyx-desktop.update-Ab3xZ9";
    write_text(left, "half a package");
    std::vector<fs::path> kept;
    for (const char* name :
         {".halyx-desktop.update-Ab3xZ", ".halyx-desktop.update-Ab3xZ90", ".halyx-desktop.update-Ab3x.9",
          ".halyx-desktop.update-Ab3x-9", ".halyx-desktop.update-Ab3xZ9~", "halyx-desktop.update-Ab3xZ9",
          ".halyx-desktop.updatE-Ab3xZ9", ".halyx-desktop.Ab3xZ9", ".other.update-Ab3xZ9"}) {
        kept.push_back(bin / name);
        write_text(kept.back(), "not ours");
    }
    kept.push_back(bin / ".halyx-desktop.update-Folder");
    fs::create_directory(kept.back());
    const fs::path elsewhere = home / "elsewhere";
    write_text(elsewhere, "a file a link names");
    kept.push_back(bin / ".halyx-desktop.update-LinkTo");
    fs::create_symlink(elsewhere, kept.back());
    if (::geteuid() == 0) {
        kept.push_back(bin / ".halyx-desktop.update-Nobody");
        write_text(kept.back(), "another user's");
        ASSERT_EQ(::chown(kept.back().c_str(), 65534, 65534), 0);
    }

    auto first = spawn_app({program.string()}, home);
    const fs::path data = home / "data" / "app.halyxware.desktop";
    ASSERT_TRUE(halyx_desktop::testing::wait_until(
        [&] { return fs::exists(data / "notification-icon.png"); }, 20s)) << read_all(first.err);
    EXPECT_FALSE(fs::exists(fs::symlink_status(left)));
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
    EXPECT_TRUE(fs::exists(elsewhere));

    // The running instance's install, as far as a later launch can tell.
    write_text(left, "a package being checked");
    auto second = spawn_app({program.string()}, home);
    EXPECT_EQ(wait_exit(second.pid, 60s), 0);
    EXPECT_TRUE(fs::exists(left));

    kill(first.pid, SIGTERM);
    wait_exit(first.pid, 10s);
}

// A later launch's token reaches the present of the window it brings forward,
// the one the display understands: on X11 the startup id, never the Wayland
// token. Presented with it, the window ends that launch's startup
// notification, as the launcher sees on the display.
TEST(GtkBackend, SecondLaunchPresentsTheWindowWithItsStartupId) {
    char arg0[] = "halyx-desktop";
    char* argv[] = {arg0, nullptr};
    shell::gtk::GtkBackend backend(1, argv);
    std::atomic<int> handled{0};
    shell::AppBuilder builder;
    builder.single_instance([&](shell::App& a, const std::vector<std::string>& args, const std::string& cwd,
                                const std::string& token) {
        on_second_instance(a, args, cwd, token);
        handled++;
    });
    auto context = test_context();
    std::vector<std::string> after_wayland_token;
    bool startup_ended = false;
    builder.setup([&](shell::App& app) -> Status {
        halyx_desktop::testing::StartupMessages startup;
        auto& windows = static_cast<shell::gtk::GtkWindows&>(app.windows());
        shell::WindowSpec main;
        main.label = "main";
        main.url = "about:blank";
        EXPECT_TRUE(windows.build(main).ok());
        EXPECT_TRUE(halyx_desktop::testing::pump_until([&] { return gtk_widget_get_mapped(windows.toplevel("main")); }));
        auto launch = [&](shell::Launch second_launch) {
            const int before = handled;
            auto done = std::async(std::launch::async, [&] {
                shell::SingleInstance second(context->config.identifier);
                return second.acquire(second_launch);
            });
            EXPECT_TRUE(halyx_desktop::testing::pump_until([&] { return handled > before; }, 10s));
            auto outcome = done.get();
            EXPECT_TRUE(outcome.ok() && *outcome == shell::SingleInstance::Outcome::HandedOver);
        };
        launch({{"halyx-desktop"}, "/", "wayland-only-token", ""});
        halyx_desktop::testing::pump_for(300ms);
        after_wayland_token = startup.received();
        launch({{"halyx-desktop"}, "/", "wayland-token", "second-launch_TIME300"});
        startup_ended =
            halyx_desktop::testing::pump_until([&] { return startup.removed("second-launch_TIME300"); }, 10s);
        app.exit(0);
        return success();
    });
    ASSERT_TRUE(backend.build(std::move(builder), context).ok());
    EXPECT_EQ(backend.run(), 0);
    EXPECT_EQ(handled.load(), 2);
    EXPECT_EQ(after_wayland_token, std::vector<std::string>{});
    EXPECT_TRUE(startup_ended);
}
