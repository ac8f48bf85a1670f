#include <gtest/gtest.h>

#include "support/process.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using halyx_desktop::testing::read_line;
using halyx_desktop::testing::spawn;

int wait_status(pid_t pid) { return halyx_desktop::testing::wait_exit(pid, 20s).value_or(-1); }

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class SingleInstanceProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("halyx-si-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
    const std::string helper = HALYX_TEST_HELPER;
};

}  // namespace

TEST_F(SingleInstanceProcesses, SecondLaunchHandsOverArgumentsAndEnds) {
    const fs::path out = dir / "received";
    auto first = spawn({helper, "single-instance", dir, out, "--first"});
    ASSERT_EQ(read_line(first.out), "first");

    auto began = std::chrono::steady_clock::now();
    auto second = spawn({helper, "single-instance", dir, out, "--tray", "x y"});
    EXPECT_EQ(read_line(second.out), "handed-over");
    EXPECT_EQ(wait_status(second.pid), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);

    EXPECT_EQ(wait_status(first.pid), 0);
    EXPECT_EQ(slurp(out), "--tray\nx y\n/tmp\n");
}

TEST_F(SingleInstanceProcesses, StaleSocketOfACrashedInstanceIsReplaced) {
    // A socket file that nobody listens on, as a killed instance leaves it.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto sock = (dir / "app.halyxware.desktop.sock").string();
    std::strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
    ASSERT_TRUE(fs::exists(sock));

    const fs::path out = dir / "received";
    auto first = spawn({helper, "single-instance", dir, out});
    ASSERT_EQ(read_line(first.out), "first");
    auto second = spawn({helper, "single-instance", dir, out, "again"});
    EXPECT_EQ(read_line(second.out), "handed-over");
    EXPECT_EQ(wait_status(second.pid), 0);
    EXPECT_EQ(wait_status(first.pid), 0);
}

TEST_F(SingleInstanceProcesses, KilledFirstInstanceLeavesThePlaceFree) {
    const fs::path out = dir / "received";
    auto first = spawn({helper, "single-instance", dir, out});
    ASSERT_EQ(read_line(first.out), "first");
    kill(first.pid, SIGKILL);
    wait_status(first.pid);

    auto next = spawn({helper, "single-instance", dir, out});
    EXPECT_EQ(read_line(next.out), "first");
    kill(next.pid, SIGKILL);
    wait_status(next.pid);
}
