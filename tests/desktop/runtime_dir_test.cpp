// The runtime directory the web processes' sandbox keeps its files in: which
// one the program takes for the user's, and, on a Wayland desktop, one that
// holds the display's socket is kept whoever owns it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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

    auto app = halyx_desktop::testing::spawn(
        {HALYX_BINARY}, {{"XDG_RUNTIME_DIR", users.string()},
                         {"XDG_DATA_HOME", (dir / "data").string()},
                         {"XDG_CACHE_HOME", (dir / "cache").string()},
                         {"XDG_CONFIG_HOME", (dir / "config").string()}});
    ASSERT_GT(app.pid, 0);
    std::vector<halyx_desktop::testing::WebProcess> processes;
    wait_until([&] { return !(processes = halyx_desktop::testing::web_processes_below(app.pid)).empty(); }, 30s);
    // Long enough for a web process that cannot start to end the program.
    std::this_thread::sleep_for(3s);
    const auto ended = halyx_desktop::testing::wait_exit(app.pid, 0ms);
    if (!ended) {
        processes = halyx_desktop::testing::web_processes_below(app.pid);
        ::kill(app.pid, SIGTERM);
        halyx_desktop::testing::wait_exit(app.pid, 20s);
    }
    const std::string said = halyx_desktop::testing::read_all(app.err);
    ASSERT_FALSE(ended) << "the program ended with status " << *ended << ": " << said;
    EXPECT_FALSE(processes.empty()) << said;
    for (const auto& p : processes) EXPECT_TRUE(p.confined) << p.pid;
    EXPECT_EQ(said.find("XDG_RUNTIME_DIR is not used"), std::string::npos) << said;
    EXPECT_EQ(said.find("run without their sandbox"), std::string::npos) << said;
}
