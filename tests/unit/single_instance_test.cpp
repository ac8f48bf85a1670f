#include <gtest/gtest.h>

#include "shell/single_instance.h"
#include "support/files.h"
#include "support/process.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using halyx_desktop::testing::read_line;
using halyx_desktop::testing::spawn;
using halyx_desktop::shell::SingleInstance;

int wait_status(pid_t pid) { return halyx_desktop::testing::wait_exit(pid, 20s).value_or(-1); }

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class SingleInstanceProcesses : public ::testing::Test {
protected:
    // A short path (mode 0700): the socket's path has room for 107 bytes.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "halyx-si-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }
    // The helper on the data directory data, its socket in dir unless env
    // names another runtime directory.
    halyx_desktop::testing::Child start(const fs::path& data, const fs::path& out,
                                        std::vector<std::string> args = {},
                                        std::map<std::string, std::string> env = {}) {
        args.insert(args.begin(), {helper, "single-instance", data.string(), out.string()});
        env.emplace("XDG_RUNTIME_DIR", dir.string());
        return spawn(args, env);
    }
    // Where the running instance listens, as it wrote it into its lock file.
    fs::path recorded_socket() const { return slurp(dir / SingleInstance::kLockName); }
    fs::path dir;
    const std::string helper = HALYX_TEST_HELPER;
};

}  // namespace

TEST_F(SingleInstanceProcesses, SecondLaunchHandsOverArgumentsAndEnds) {
    const fs::path out = dir / "received";
    auto first = start(dir, out, {"--first"});
    ASSERT_EQ(read_line(first.out), "first");

    auto began = std::chrono::steady_clock::now();
    auto second = start(dir, out, {"--tray", "x y"});
    EXPECT_EQ(read_line(second.out), "handed-over");
    EXPECT_EQ(wait_status(second.pid), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);

    EXPECT_EQ(wait_status(first.pid), 0);
    EXPECT_EQ(slurp(out), "--tray\nx y\n/tmp\n");
}

// A killed instance leaves its socket file, and its lock file still names it.
TEST_F(SingleInstanceProcesses, StaleSocketOfACrashedInstanceIsReplaced) {
    const fs::path out = dir / "received";
    auto crashed = start(dir, out);
    ASSERT_EQ(read_line(crashed.out), "first");
    const fs::path sock = recorded_socket();
    kill(crashed.pid, SIGKILL);
    wait_status(crashed.pid);
    ASSERT_EQ(fs::status(sock).type(), fs::file_type::socket);

    auto first = start(dir, out);
    ASSERT_EQ(read_line(first.out), "first");
    auto second = start(dir, out, {"again"});
    EXPECT_EQ(read_line(second.out), "handed-over");
    EXPECT_EQ(wait_status(second.pid), 0);
    EXPECT_EQ(wait_status(first.pid), 0);
    EXPECT_EQ(slurp(out), "again\n/tmp\n");
}

// One instance per data directory, whatever runtime directory each launch
// was given: one the socket cannot go in (open to others) or none sends the
// socket to the temporary directory, and a launch with a usable one still
// finds it there, and the other way round.
TEST_F(SingleInstanceProcesses, LaunchesWithAnotherRuntimeDirectoryFindTheRunningInstance) {
    const fs::path own = dir / "own", open = dir / "open", tmp = dir / "tmp";
    fs::create_directories(own);
    fs::permissions(own, fs::perms::owner_all);
    fs::create_directories(open);
    fs::permissions(open, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(tmp);
    const fs::path out = dir / "received";
    const std::pair<fs::path, fs::path> cases[] = {{open, own}, {own, open}, {"", own}, {own, ""}};
    for (const auto& [first_runtime, later_runtime] : cases) {
        SCOPED_TRACE(first_runtime.string() + " then " + later_runtime.string());
        fs::remove(out);
        auto first = start(dir, out, {}, {{"XDG_RUNTIME_DIR", first_runtime}, {"TMPDIR", tmp}});
        ASSERT_EQ(read_line(first.out), "first");
        auto later = start(dir, out, {"later"}, {{"XDG_RUNTIME_DIR", later_runtime}, {"TMPDIR", tmp}});
        EXPECT_EQ(read_line(later.out), "handed-over");
        EXPECT_EQ(wait_status(later.pid), 0);
        EXPECT_EQ(wait_status(first.pid), 0);
        EXPECT_EQ(slurp(out), "later\n/tmp\n");
    }
}

// Two data directories are two instances, also with one runtime directory
// for both, and each launch reaches its own.
TEST_F(SingleInstanceProcesses, EachDataDirectoryHasItsOwnInstance) {
    const fs::path a = dir / "a", b = dir / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    auto first_a = start(a, a / "received");
    ASSERT_EQ(read_line(first_a.out), "first");
    auto first_b = start(b, b / "received");
    ASSERT_EQ(read_line(first_b.out), "first");
    for (const auto& data : {a, b}) {
        auto later = start(data, data / "received", {"to " + data.filename().string()});
        EXPECT_EQ(read_line(later.out), "handed-over");
        EXPECT_EQ(wait_status(later.pid), 0);
    }
    EXPECT_EQ(wait_status(first_a.pid), 0);
    EXPECT_EQ(wait_status(first_b.pid), 0);
    EXPECT_EQ(slurp(a / "received"), "to a\n/tmp\n");
    EXPECT_EQ(slurp(b / "received"), "to b\n/tmp\n");
}

TEST_F(SingleInstanceProcesses, KilledFirstInstanceLeavesThePlaceFree) {
    const fs::path out = dir / "received";
    auto first = start(dir, out);
    ASSERT_EQ(read_line(first.out), "first");
    kill(first.pid, SIGKILL);
    wait_status(first.pid);

    auto next = start(dir, out);
    EXPECT_EQ(read_line(next.out), "first");
    kill(next.pid, SIGKILL);
    wait_status(next.pid);
}

// The launcher's activation tokens travel with the arguments; a variable set
// to nothing sends nothing.
TEST_F(SingleInstanceProcesses, SecondLaunchHandsOverItsActivationTokens) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string received;
    };
    const Case cases[] = {
        {{{"XDG_ACTIVATION_TOKEN", "wl-1"}, {"DESKTOP_STARTUP_ID", "host-1_TIME42"}},
         "--tray\n/tmp\nXDG_ACTIVATION_TOKEN=wl-1\nDESKTOP_STARTUP_ID=host-1_TIME42\n"},
        {{{"XDG_ACTIVATION_TOKEN", ""}, {"DESKTOP_STARTUP_ID", "x11-only_TIME7"}},
         "--tray\n/tmp\nDESKTOP_STARTUP_ID=x11-only_TIME7\n"},
        {{{"XDG_ACTIVATION_TOKEN", ""}, {"DESKTOP_STARTUP_ID", ""}}, "--tray\n/tmp\n"},
    };
    for (const auto& c : cases) {
        const fs::path out = dir / "received";
        fs::remove(out);
        auto first = start(dir, out);
        ASSERT_EQ(read_line(first.out), "first");
        auto second = start(dir, out, {"--tray"}, c.env);
        EXPECT_EQ(read_line(second.out), "handed-over");
        EXPECT_EQ(wait_status(second.pid), 0);
        EXPECT_EQ(wait_status(first.pid), 0);
        EXPECT_EQ(slurp(out), c.received);
    }
}

namespace {

void append_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint32_t u32_at(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
}

// The hand-over as every build has framed it: the body's length, the number
// of texts, each text as length and bytes, then the working directory.
std::string framed(const std::vector<std::string>& texts, const std::string& cwd) {
    std::string body;
    append_u32(body, static_cast<std::uint32_t>(texts.size()));
    for (const auto& t : texts) {
        append_u32(body, static_cast<std::uint32_t>(t.size()));
        body += t;
    }
    append_u32(body, static_cast<std::uint32_t>(cwd.size()));
    body += cwd;
    std::string msg;
    append_u32(msg, static_cast<std::uint32_t>(body.size()));
    return msg + body;
}

sockaddr_un address_of(const fs::path& socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    return addr;
}

}  // namespace

// What a launch of an older build sends, and what a later one may add, is
// served: texts that begin with a NUL byte are never arguments, and an
// unknown one is skipped.
TEST_F(SingleInstanceProcesses, RunningInstanceServesOlderAndNewerLaunches) {
    struct Case {
        std::vector<std::string> texts;
        std::string received;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {{"--tray"}, "--tray\n/home/u\n"},
        {{"--tray", "\0LATER_TOKEN=1"s, "\0XDG_ACTIVATION_TOKEN=wl-2"s, "\0NO_EQUALS"s},
         "--tray\n/home/u\nXDG_ACTIVATION_TOKEN=wl-2\n"},
    };
    for (const auto& c : cases) {
        const fs::path out = dir / "received";
        fs::remove(out);
        auto first = start(dir, out);
        ASSERT_EQ(read_line(first.out), "first");
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        auto addr = address_of(recorded_socket());
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const std::string msg = framed(c.texts, "/home/u");
        ASSERT_EQ(send(fd, msg.data(), msg.size(), MSG_NOSIGNAL), static_cast<ssize_t>(msg.size()));
        char ack = 0;
        EXPECT_EQ(recv(fd, &ack, 1, 0), 1);
        EXPECT_EQ(ack, 'A');
        close(fd);
        EXPECT_EQ(wait_status(first.pid), 0);
        EXPECT_EQ(slurp(out), c.received);
    }
}

// A running instance that reads as older builds did reads the texts and the
// working directory and nothing after them, and ignores the arguments: a
// launch that carries a token must still be taken and acknowledged by it.
TEST_F(SingleInstanceProcesses, OlderRunningInstanceTakesALaunchWithAToken) {
    // Play the running instance: hold the lock, listen, say where.
    int lock = open((dir / SingleInstance::kLockName).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    const fs::path sock = dir / "played.sock";
    auto addr = address_of(sock);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(write(lock, sock.c_str(), sock.native().size()), static_cast<ssize_t>(sock.native().size()));

    auto second = start(dir, dir / "unused", {"--tray"}, {{"XDG_ACTIVATION_TOKEN", "wl-3"}, {"DESKTOP_STARTUP_ID", ""}});
    int fd = accept(listener, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    std::string msg;
    char buf[4096];
    for (ssize_t n; (msg.size() < 4 || msg.size() < 4 + u32_at(msg, 0)) && (n = recv(fd, buf, sizeof buf, 0)) > 0;)
        msg.append(buf, static_cast<std::size_t>(n));
    ASSERT_GE(msg.size(), 8u);
    ASSERT_EQ(msg.size(), 4 + u32_at(msg, 0));
    // The older reading, which refused anything it could not place.
    std::vector<std::string> texts;
    std::size_t at = 8;
    for (std::uint32_t i = 0, count = u32_at(msg, 4); i < count; ++i) {
        ASSERT_LE(at + 4, msg.size());
        const std::uint32_t len = u32_at(msg, at);
        ASSERT_LE(at + 4 + len, msg.size());
        texts.emplace_back(msg, at + 4, len);
        at += 4 + len;
    }
    ASSERT_LE(at + 4, msg.size());
    EXPECT_EQ(std::string(msg, at + 4), "/tmp");
    EXPECT_EQ(at + 4 + u32_at(msg, at), msg.size());
    using namespace std::string_literals;
    EXPECT_EQ(texts, (std::vector<std::string>{"--tray", "\0XDG_ACTIVATION_TOKEN=wl-3"s}));
    ASSERT_EQ(send(fd, "A", 1, MSG_NOSIGNAL), 1);
    close(fd);
    EXPECT_EQ(read_line(second.out), "handed-over");
    EXPECT_EQ(wait_status(second.pid), 0);
    close(listener);
    close(lock);
}

// Without a runtime directory the socket goes into a directory of a new name
// in the temporary directory, which nobody can have made first; a later
// launch without one finds it all the same. The directory goes when its
// instance ends, and that of an instance that was killed goes at the next
// start; a directory that only looks like one stays.
TEST_F(SingleInstanceProcesses, WithoutARuntimeDirectoryTheSocketGoesToANewDirectoryOfItsOwn) {
    if (fs::exists("/run/user/" + std::to_string(getuid())))
        GTEST_SKIP() << "this user has a runtime directory of the login manager's";
    const fs::path tmp = dir / "tmp", out = dir / "received";
    fs::create_directories(tmp);
    const fs::path look_alike = tmp / "app.halyxware.desktop-Keep01";
    fs::create_directories(look_alike);
    const std::map<std::string, std::string> no_runtime{{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", tmp.string()}};

    auto first = start(dir, out, {}, no_runtime);
    ASSERT_EQ(read_line(first.out), "first");
    const fs::path own = recorded_socket().parent_path();
    EXPECT_EQ(own.parent_path(), tmp);
    EXPECT_NE(own, look_alike);
    EXPECT_EQ(halyx_desktop::testing::file_mode(own), 0700u);
    auto later = start(dir, out, {"later"}, no_runtime);
    EXPECT_EQ(read_line(later.out), "handed-over");
    EXPECT_EQ(wait_status(later.pid), 0);
    EXPECT_EQ(wait_status(first.pid), 0);
    EXPECT_EQ(slurp(out), "later\n/tmp\n");
    EXPECT_FALSE(fs::exists(own));

    auto killed = start(dir, out, {}, no_runtime);
    ASSERT_EQ(read_line(killed.out), "first");
    const fs::path left = recorded_socket().parent_path();
    kill(killed.pid, SIGKILL);
    wait_status(killed.pid);
    ASSERT_TRUE(fs::exists(left));
    auto next = start(dir, out, {}, no_runtime);
    ASSERT_EQ(read_line(next.out), "first");
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(look_alike));
    kill(next.pid, SIGKILL);
    wait_status(next.pid);
}

// A home on a file system that takes no locks (NFS without its lock
// service): the lock goes to the machine's place for it, named for the data
// directory, which the launch says once; still one instance per data
// directory, and a later launch hands over, whatever runtime and temporary
// directories it was given.
TEST_F(SingleInstanceProcesses, AHomeThatTakesNoLocksStillHasOneInstancePerDataDirectory) {
    const fs::path home = dir / "home", a = home / "a", b = home / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    const auto lockless = halyx_desktop::testing::refusing_locks_below(HALYX_LOCKLESS, home);
    auto first_a = start(a, a / "received", {}, lockless);
    ASSERT_EQ(read_line(first_a.out), "first") << halyx_desktop::testing::read_all(first_a.err);
    auto first_b = start(b, b / "received", {}, lockless);
    ASSERT_EQ(read_line(first_b.out), "first") << halyx_desktop::testing::read_all(first_b.err);
    const fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    for (const auto& data : {a, b}) {
        auto env = lockless;
        if (data == b) env.merge(std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", tmp}});
        auto later = start(data, data / "received", {"to " + data.filename().string()}, env);
        EXPECT_EQ(read_line(later.out), "handed-over") << halyx_desktop::testing::read_all(later.err);
        EXPECT_EQ(wait_status(later.pid), 0);
    }
    EXPECT_EQ(wait_status(first_a.pid), 0);
    EXPECT_EQ(wait_status(first_b.pid), 0);
    EXPECT_EQ(slurp(a / "received"), "to a\n/tmp\n");
    EXPECT_EQ(slurp(b / "received"), "to b\n/tmp\n");
    const std::string said = halyx_desktop::testing::read_all(first_a.err);
    const fs::path login_runtime = "/run/user/" + std::to_string(getuid());
    const fs::path machine = fs::exists(login_runtime) ? login_runtime : fs::path("/tmp");
    EXPECT_EQ(said.rfind("The single-instance lock is kept in " + machine.string() + "/app.halyxware.desktop-", 0),
              0u)
        << said;
    EXPECT_NE(said.find(".lock: " + (a / "instance.lock").string() + " cannot be locked (No locks available)\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    for (const std::string& text : {said, halyx_desktop::testing::read_all(first_b.err)}) {
        const fs::path kept = halyx_desktop::testing::lock_kept_in(text);
        if (!kept.empty()) fs::remove(kept);
    }
}
