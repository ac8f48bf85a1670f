// The runtime directory the web processes' sandbox keeps its files in: which
// one the program takes for the user's, and, on a Wayland desktop, one that
// holds the display's socket is kept whoever owns it. Also the displays the
// program is pointed at: a Wayland socket named by its path, an X display
// authority the user cannot read, and what a start that finds no display says.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/gtk/web_context.h"
#include "support/files.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halyx_desktop::shell::gtk::runtime_dir_fault;
using halyx_desktop::testing::TempDir;
using halyx_desktop::testing::wait_until;

namespace {

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// The real program, started with env and the prefix before it, as far as it
// gets: whether it ended (and how), the web processes it had, and what it
// said on standard error.
struct ProgramRun {
    std::optional<int> ended;
    std::vector<halyx_desktop::testing::WebProcess> processes;
    std::string said;
};

ProgramRun run_program(const std::map<std::string, std::string>& env, std::vector<std::string> prefix = {}) {
    prefix.push_back(HALYX_BINARY);
    auto app = halyx_desktop::testing::spawn(prefix, env);
    ProgramRun run;
    if (app.pid <= 0) return run;
    wait_until(
        [&] {
            run.ended = halyx_desktop::testing::wait_exit(app.pid, 0ms);
            return run.ended || !(run.processes = halyx_desktop::testing::web_processes_below(app.pid)).empty();
        },
        30s);
    if (!run.ended) {
        // Long enough for a web process that cannot start to end the program.
        std::this_thread::sleep_for(3s);
        run.ended = halyx_desktop::testing::wait_exit(app.pid, 0ms);
    }
    if (!run.ended) {
        run.processes = halyx_desktop::testing::web_processes_below(app.pid);
        ::kill(app.pid, SIGTERM);
        // One that outlives SIGTERM would keep its standard error open, and
        // the read below waiting, for good.
        if (!halyx_desktop::testing::wait_exit(app.pid, 20s)) {
            ::kill(app.pid, SIGKILL);
            halyx_desktop::testing::wait_exit(app.pid, 20s);
        }
    }
    run.said = halyx_desktop::testing::read_all(app.err);
    ::close(app.out);
    ::close(app.err);
    return run;
}

// With a temporary directory of the test's own too, open to every user as
// /tmp is: a program that finds no private runtime directory makes its
// socket's directory there, and one ended by SIGTERM leaves it behind.
std::map<std::string, std::string> private_dirs(const fs::path& dir) {
    fs::create_directories(dir / "tmp");
    fs::permissions(dir / "tmp", fs::perms::all | fs::perms::sticky_bit);
    return {{"XDG_DATA_HOME", (dir / "data").string()},
            {"XDG_CACHE_HOME", (dir / "cache").string()},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            {"TMPDIR", (dir / "tmp").string()}};
}

}  // namespace

TEST(RuntimeDirectory, OnlyAnAbsolutePathToADirectoryTheUserOwnsAndCanWriteIsTaken) {
    TempDir dir;
    fs::create_directories(dir / "own");
    fs::permissions(dir / "own", fs::perms::owner_all);
    fs::create_directory_symlink(dir / "own", dir / "link");
    halyx_desktop::testing::write_text(dir / "file", "");
    fs::create_directories(dir / "others");
    const bool others = ::getuid() == 0 && ::chown((dir / "others").c_str(), 65534, 65534) == 0;
    const struct {
        fs::path dir;
        std::string fault;
    } cases[] = {
        {dir / "own", ""},
        {dir / "link", ""},
        {"own", "\"own\" is not an absolute path"},
        {dir / "missing", (dir / "missing").string() + " cannot be reached (No such file or directory)"},
        {dir / "file" / "below", (dir / "file" / "below").string() + " cannot be reached (Not a directory)"},
        {dir / "file", (dir / "file").string() + " is not a directory"},
        {dir / "others", others ? (dir / "others").string() + " belongs to another user" : ""},
    };
    for (const auto& c : cases) EXPECT_EQ(runtime_dir_fault(c.dir), c.fault) << c.dir;
}

// As root on a user's Wayland desktop, with the user's runtime directory: the
// display's socket is there, where GTK and the web processes find it, so the
// program keeps that directory, which root can write, and the pages stay
// confined. Taking the cache directory in its place would leave the web
// process without its display, and WebKit would end the program.
TEST(WaylandRuntimeDirectory, AnotherUsersDirectoryWithTheDisplayIsKeptAndThePagesStayConfined) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (!runtime || !display || ::getuid() != 0) GTEST_SKIP() << "runs as root on sway: HALYX_WM=sway";
    TempDir dir;
    const fs::path users = dir / "user";
    fs::create_directories(users);
    fs::permissions(users, fs::perms::owner_all);
    fs::create_symlink(fs::path(runtime) / display, users / display);
    ASSERT_EQ(::chown(users.c_str(), 65534, 65534), 0);
    ASSERT_FALSE(runtime_dir_fault(users).empty());

    auto env = private_dirs(dir.path());
    env["XDG_RUNTIME_DIR"] = users.string();
    const ProgramRun run = run_program(env);
    ASSERT_FALSE(run.ended) << "the program ended with status " << *run.ended << ": " << run.said;
    EXPECT_FALSE(run.processes.empty()) << run.said;
    for (const auto& p : run.processes) EXPECT_TRUE(p.confined) << p.pid;
    EXPECT_EQ(run.said.find("XDG_RUNTIME_DIR is not used"), std::string::npos) << run.said;
    EXPECT_EQ(run.said.find("run without their sandbox"), std::string::npos) << run.said;
}

// libwayland takes WAYLAND_DISPLAY as the socket's absolute path too, as some
// session tools and nested compositors set it; WebKit's sandbox finds the
// display only by its name in the runtime directory. Named so, the program
// keeps running: confined where the path lies in the runtime directory (the
// user's own, or another user's that is kept for the socket), unconfined and
// saying why where it lies elsewhere. Before, the web process had no display
// and WebKit ended the program (SIGTRAP, status 133).
TEST(WaylandRuntimeDirectory, ADisplayNamedByItsPathDoesNotEndTheProgram) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (!runtime || !display || ::getuid() != 0) GTEST_SKIP() << "runs as root on sway: HALYX_WM=sway";
    const fs::path socket = fs::path(runtime) / display;
    TempDir dir;
    const fs::path users = dir / "user";
    fs::create_directories(users);
    fs::permissions(users, fs::perms::owner_all);
    fs::create_symlink(socket, users / display);
    ASSERT_EQ(::chown(users.c_str(), 65534, 65534), 0);
    fs::create_directories(dir / "elsewhere");
    fs::create_symlink(socket, dir / "elsewhere" / display);
    const struct {
        const char* name;
        std::string runtime;
        std::string display;
        std::string unconfined;  // why, where the pages run without their sandbox
    } cases[] = {
        {"in the runtime directory", runtime, socket.string(), ""},
        {"in the runtime directory, by a path with dots", runtime,
         (fs::path(runtime) / ".." / fs::path(runtime).filename() / "." / display).string(), ""},
        {"in another user's runtime directory", users.string(), (users / display).string(), ""},
        {"outside the runtime directory", runtime, (dir / "elsewhere" / display).string(),
         "Web pages run without their sandbox: the Wayland display " + (dir / "elsewhere" / display).string() +
             " is not in the runtime directory " + runtime + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = private_dirs(dir.path());
        env["XDG_RUNTIME_DIR"] = c.runtime;
        env["WAYLAND_DISPLAY"] = c.display;
        const ProgramRun run = run_program(env);
        EXPECT_FALSE(run.ended) << "the program ended with status " << *run.ended << ": " << run.said;
        if (run.ended) continue;
        EXPECT_FALSE(run.processes.empty()) << run.said;
        for (const auto& p : run.processes) EXPECT_EQ(p.confined, c.unconfined.empty()) << p.pid;
        EXPECT_EQ(occurrences(run.said, "run without their sandbox"), c.unconfined.empty() ? 0u : 1u) << run.said;
        if (!c.unconfined.empty()) {
            EXPECT_EQ(occurrences(run.said, c.unconfined), 1u) << run.said;
        }
        EXPECT_EQ(run.said.find("XDG_RUNTIME_DIR is not used"), std::string::npos) << run.said;
    }
}

// Where no display opens, the failure says what was tried, so that the user
// can tell what to set: on sway, the Wayland socket GTK looked for, with a
// runtime directory that is a file (set aside for the cache directory, where
// no socket is), and with none at all, which GTK needs even for a display
// named by its path. Before, it said only "cannot open a display".
TEST(WaylandRuntimeDirectory, WithNoDisplayTheFailureNamesTheSocketTried) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (!runtime || !display || std::getenv("DISPLAY")) GTEST_SKIP() << "runs on sway: HALYX_WM=sway";
    const fs::path socket = fs::path(runtime) / display;
    TempDir dir;
    halyx_desktop::testing::write_text(dir / "file", "");
    const struct {
        const char* name;
        std::vector<std::string> prefix;
        std::map<std::string, std::string> env;
        std::string tried;
    } cases[] = {
        {"a runtime directory that is a file", {}, {{"XDG_RUNTIME_DIR", (dir / "file").string()}},
         (dir / "cache" / display).string() + " cannot be reached (No such file or directory)"},
        {"no runtime directory", {"/usr/bin/env", "-u", "XDG_RUNTIME_DIR"}, {{"WAYLAND_DISPLAY", socket.string()}},
         "the socket " + socket.string() + ", with XDG_RUNTIME_DIR not set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = private_dirs(dir.path());
        env.insert(c.env.begin(), c.env.end());
        env["GDK_BACKEND"] = "wayland";
        const ProgramRun run = run_program(env, c.prefix);
        EXPECT_EQ(run.ended, 101) << run.said;
        EXPECT_EQ(occurrences(run.said, "Halyx could not start: cannot open a display (Wayland: " + c.tried + ")\n"),
                  1u)
            << run.said;
    }
}

namespace {

// An X server of the test's own that lets in only clients with its cookie,
// written to `authority` for display :N.
struct GuardedX {
    halyx_desktop::testing::Child server;
    std::string display;

    GuardedX(const fs::path& dir, const fs::path& authority) {
        const std::string cookie = "0123456789abcdef0123456789abcdef";
        const fs::path server_auth = dir / "server-auth";
        halyx_desktop::testing::run_command("xauth -q -f '" + server_auth.string() + "' add :0 . " + cookie +
                                            " 2>/dev/null");
        server = halyx_desktop::testing::spawn(
            {"/usr/bin/Xvfb", "-displayfd", "1", "-auth", server_auth.string(), "-nolisten", "tcp"});
        const std::string number = halyx_desktop::testing::read_line(server.out);
        if (number.empty()) return;
        display = ":" + number;
        halyx_desktop::testing::run_command("xauth -q -f '" + authority.string() + "' add " + display + " . " +
                                            cookie + " 2>/dev/null");
    }
    ~GuardedX() {
        if (server.pid <= 0) return;
        ::kill(server.pid, SIGTERM);
        halyx_desktop::testing::wait_exit(server.pid, 10s);
        ::close(server.out);
        ::close(server.err);
    }
};

}  // namespace

// XAUTHORITY left over after sudo or su names a file of root's the user
// cannot read; the right cookie is in the home directory's .Xauthority. The
// program sets the unreadable one aside, says so, and opens the display with
// the home directory's; where that has none either, the failure names the
// display and the authority file tried. Before, the X libraries read no
// cookie, the display refused them, and the program ended with only "cannot
// open a display" (status 101). Root can read any file: the program runs as
// an ordinary user, in a user namespace of the test's, to which a file of
// another user's is closed.
// An XAUTHORITY that names no regular file is set aside the same way, though
// the user may open it. Before, a pipe nobody writes held the X libraries for
// good and /dev/zero kept them reading (no window either way), and a folder
// was kept, so the display refused them (status 101).
TEST(DisplayAuthority, AnAuthorityTheUserCannotReadIsSetAside) {
    const std::string as_user = "unshare --user --map-user=1000 --map-group=1000 true 2>/dev/null && echo yes";
    if (::getuid() != 0 || halyx_desktop::testing::run_command(as_user) != "yes\n")
        GTEST_SKIP() << "runs as root, with user namespaces";
    TempDir dir;
    const fs::path roots = dir / "roots-Xauthority";
    halyx_desktop::testing::write_text(roots, "");
    ASSERT_EQ(::chown(roots.c_str(), 65534, 65534), 0);
    fs::permissions(roots, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path home = dir / "home";
    fs::create_directories(home);
    const fs::path bare = dir / "bare-home";
    fs::create_directories(bare);
    GuardedX x(dir.path(), home / ".Xauthority");
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    fs::create_directories(dir / "runtime");
    fs::permissions(dir / "runtime", fs::perms::owner_all);
    const fs::path pipe = dir / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    const fs::path folder = dir / "folder";
    fs::create_directories(folder);
    const auto set_aside = [](const fs::path& authority, const std::string& why) {
        return "XAUTHORITY is not used: " + authority.string() + " cannot be read (" + why + ")\n";
    };
    const struct {
        const char* name;
        fs::path authority;
        fs::path home;
        bool runs;
        std::string said;
    } cases[] = {
        {"another user's file", roots, home, true, set_aside(roots, "Permission denied")},
        {"another user's file and no cookie at all", roots, bare, false,
         "Halyx could not start: cannot open a display (X11: the display " + x.display +
             " with the authority file " + (bare / ".Xauthority").string() + ", which does not exist)\n"},
        {"a pipe nobody writes", pipe, home, true, set_aside(pipe, "it is not a regular file")},
        {"a device that never ends", "/dev/zero", home, true, set_aside("/dev/zero", "it is not a regular file")},
        {"a folder", folder, home, true, set_aside(folder, "it is not a regular file")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = private_dirs(dir.path());
        env["HOME"] = c.home.string();
        env["DISPLAY"] = x.display;
        env["XAUTHORITY"] = c.authority.string();
        env["XDG_RUNTIME_DIR"] = (dir / "runtime").string();
        env["GDK_BACKEND"] = "x11";
        const ProgramRun run = run_program(env, {"/usr/bin/unshare", "--user", "--map-user=1000", "--map-group=1000"});
        EXPECT_EQ(occurrences(run.said, c.said), 1u) << run.said;
        if (!c.runs) {
            EXPECT_EQ(run.ended, 101) << run.said;
            continue;
        }
        EXPECT_FALSE(run.ended) << "the program ended with status " << *run.ended << ": " << run.said;
        EXPECT_FALSE(run.processes.empty()) << run.said;
        for (const auto& p : run.processes) EXPECT_TRUE(p.confined) << p.pid;
    }
}
