// Who may read the application's files and who may reach its single-instance
// socket.
#include <gtest/gtest.h>

#include "support/process.h"

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "app/setup.h"
#include "delivery/delivery.h"
#include "fake_shell/fake_app.h"
#include "onboarding/history.h"
#include "preferences/settings.h"
#include "preferences/store.h"
#include "shell/single_instance.h"
#include "support/files.h"

namespace fs = std::filesystem;
using namespace halyx_desktop;
using namespace std::chrono_literals;
using halyx_desktop::testing::read_line;
using halyx_desktop::testing::spawn;
using halyx_desktop::testing::file_mode;
using halyx_desktop::testing::TempDir;

namespace {

constexpr uid_t kNobody = 65534;

// The umask in force while the test runs.
struct Umask {
    explicit Umask(mode_t mask) : previous(::umask(mask)) {}
    ~Umask() { ::umask(previous); }
    mode_t previous;
};

}  // namespace

// The data directory is the user's alone; of the files in it, those that
// name accounts and notifications are too. "preferences.json" keeps the
// process's default mode, and so do the icon and the start-at-sign-in marker,
// which hold nothing of the user's.
TEST(DataFiles, TheDirectoryAndWhatNamesAccountsAreTheUsersAlone) {
    Umask mask(022);
    TempDir base;
    const auto share = base / "share";
    const auto dir = share / "app.halyxware.desktop";
    fake::FakeApp app(dir);
    ASSERT_TRUE(setup_app(app));
    EXPECT_EQ(file_mode(share), 0700u);
    EXPECT_EQ(file_mode(dir), 0700u);
    EXPECT_EQ(file_mode(dir / "notification-icon.png"), 0644u);

    auto settings = app.state<preferences::Settings>();
    {
        std::lock_guard lock(settings->accounts.mutex);
        settings->accounts.value.account = "acct";
    }
    ASSERT_TRUE(preferences::update_account_preferences(app, "acct", [](auto& p) { p.zoom = 2; }));
    EXPECT_EQ(file_mode(dir / "preferences.json"), 0644u);

    // A leftover temporary file of a wider mode does not widen the saved file.
    halyx_desktop::testing::write_text(dir / "onboarding.tmp", "");
    ::chmod((dir / "onboarding.tmp").c_str(), 0644);
    ASSERT_TRUE(onboarding::save_history(dir / "onboarding.json", *onboarding::encode_history({"acct"})));
    EXPECT_EQ(file_mode(dir / "onboarding.json"), 0600u);

    delivery::Delivered delivered;
    delivered.ids["team:1"] = 1;
    ASSERT_TRUE(delivery::save_delivered(delivered, dir / "delivered.json"));
    EXPECT_EQ(file_mode(dir / "delivered.json"), 0600u);
}

TEST(DataFiles, AnExistingDirectoryKeepsItsMode) {
    Umask mask(022);
    TempDir base;
    const auto dir = base / "app.halyxware.desktop";
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0750);
    fake::FakeApp app(dir);
    ASSERT_TRUE(setup_app(app));
    EXPECT_EQ(file_mode(dir), 0750u);
}

namespace {

// Another user on the same computer: the test runs as root and acts as nobody.
class OtherUser : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    }

    // Runs body as nobody in a child process; its exit status.
    static int as_nobody(const std::function<int()>& body) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                setresuid(kNobody, kNobody, kNobody) != 0)
                _exit(90);
            _exit(body());
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

}  // namespace

// Without a runtime directory, another user who made a directory of the
// name the socket's once had in the shared temporary directory stops nothing:
// the socket goes to one of a new name, and a later launch finds it there.
TEST_F(OtherUser, CannotTakeTheSocketDirectoryFirst) {
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 01777);
    const auto planted = tmp / ("app.halyxware.desktop-" + std::to_string(getuid()));
    fs::create_directory(planted);
    ASSERT_EQ(::chmod(planted.c_str(), 0700), 0);
    ASSERT_EQ(::chown(planted.c_str(), kNobody, kNobody), 0);
    TempDir data;
    const fs::path out = data / "received";
    const std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", tmp.path().string()}};
    auto first = spawn({HALYX_TEST_HELPER, "single-instance", data.path().string(), out.string()}, env);
    ASSERT_EQ(read_line(first.out), "first") << halyx_desktop::testing::read_all(first.err);
    const fs::path sock = halyx_desktop::testing::read_text(data / shell::SingleInstance::kLockName);
    EXPECT_NE(sock.parent_path(), planted);
    struct stat st {};
    ASSERT_EQ(::lstat(sock.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    auto later = spawn({HALYX_TEST_HELPER, "single-instance", data.path().string(), out.string(), "mine"}, env);
    EXPECT_EQ(read_line(later.out), "handed-over");
    EXPECT_EQ(halyx_desktop::testing::wait_exit(later.pid, 20s), 0);
    EXPECT_EQ(halyx_desktop::testing::wait_exit(first.pid, 20s), 0);
    EXPECT_EQ(halyx_desktop::testing::read_text(out), "mine\n/tmp\n");
    EXPECT_TRUE(fs::is_directory(planted));
}

// Even where another user can reach the socket file, the running instance
// neither acknowledges nor acts on what that user sends.
TEST_F(OtherUser, IsRefusedByTheRunningInstance) {
    TempDir dir;
    const fs::path out = dir / "received";
    const std::map<std::string, std::string> runtime{{"XDG_RUNTIME_DIR", dir.path().string()}};
    auto first = spawn({HALYX_TEST_HELPER, "single-instance", dir.path().string(), out.string()}, runtime);
    ASSERT_EQ(read_line(first.out), "first");
    const fs::path sock = halyx_desktop::testing::read_text(dir / shell::SingleInstance::kLockName);
    // As if the directory and the socket were open to everyone.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(sock.c_str(), 0777), 0);

    const int answer = as_nobody([&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, sock.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 10;
        // A well-formed hand-over: no arguments, the working directory "/".
        // The instance may hang up before the message is sent; that too is a refusal.
        const unsigned char message[] = {9, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, '/'};
        (void)::send(fd, message, sizeof message, MSG_NOSIGNAL);
        pollfd pfd{fd, POLLIN, 0};
        char ack = 0;
        if (::poll(&pfd, 1, 3000) == 1 && ::recv(fd, &ack, 1, 0) == 1) return 12;  // acknowledged
        return 0;
    });
    EXPECT_EQ(answer, 0) << "10: could not connect, 12: acknowledged";
    EXPECT_FALSE(fs::exists(out));

    // The user's own launch is still served.
    auto second = spawn({HALYX_TEST_HELPER, "single-instance", dir.path().string(), out.string(), "mine"}, runtime);
    EXPECT_EQ(read_line(second.out), "handed-over");
    EXPECT_EQ(halyx_desktop::testing::wait_exit(first.pid, 20s), 0);
    halyx_desktop::testing::wait_exit(second.pid, 20s);
    EXPECT_EQ(halyx_desktop::testing::read_text(out), "mine\n/tmp\n");
}

// Where another user can replace the socket file with one of their own, a
// later launch hands them nothing: it goes only to a socket of its own user.
TEST_F(OtherUser, GetsNoLaunchThroughASocketPutInTheInstancesPlace) {
    TempDir dir;
    const std::map<std::string, std::string> runtime{{"XDG_RUNTIME_DIR", dir.path().string()}};
    auto first = spawn({HALYX_TEST_HELPER, "single-instance", dir.path().string(), (dir / "received").string()},
                       runtime);
    ASSERT_EQ(read_line(first.out), "first");
    const fs::path sock = halyx_desktop::testing::read_text(dir / shell::SingleInstance::kLockName);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t other = fork();
    if (other == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0)
            _exit(90);
        ::unlink(sock.c_str());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, sock.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) _exit(91);
        (void)!::write(ready[1], "r", 1);
        // Until the launch has ended (the parent closes the pipe's write end).
        ::close(ready[1]);
        pollfd pfds[2] = {{fd, POLLIN, 0}, {ready[0], POLLIN, 0}};
        if (::poll(pfds, 2, 20000) != 1 || !(pfds[0].revents & POLLIN)) _exit(0);
        const int conn = ::accept(fd, nullptr, nullptr);
        char byte = 0;
        pollfd pfd{conn, POLLIN, 0};
        _exit(::poll(&pfd, 1, 2000) == 1 && ::recv(conn, &byte, 1, 0) == 1 ? 12 : 11);
    }
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    ::close(ready[0]);

    auto later = spawn({HALYX_TEST_HELPER, "single-instance", dir.path().string(), (dir / "received").string(),
                        "secret"},
                       runtime);
    EXPECT_EQ(halyx_desktop::testing::wait_exit(later.pid, 20s), 101);
    const std::string said = halyx_desktop::testing::read_all(later.err);
    EXPECT_NE(said.find("is not this user's socket"), std::string::npos) << said;
    ::close(ready[1]);
    int status = 0;
    ::waitpid(other, &status, 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << "11: connected to, 12: sent the launch";
    ::kill(first.pid, SIGKILL);
    halyx_desktop::testing::wait_exit(first.pid, 5s);
}
