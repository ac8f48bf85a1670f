// What a restart hands to the new program: only the standard streams.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "shell/program.h"

namespace {

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

}  // namespace

// Both ways: close_range where the kernel has it, and the fallback that
// marks the open descriptors one by one.
TEST(CloseOnExec, EveryDescriptorAboveTheStandardStreamsIsMarkedAndTheStreamsAreLeft) {
    for (auto mark : {halyx_desktop::shell::close_on_exec_from, halyx_desktop::shell::close_on_exec_one_by_one}) {
        int pipe_ends[2];
        int sockets[2];
        ASSERT_EQ(::pipe(pipe_ends), 0);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
        // Far above the others, where a scan that stops at the first gap would not reach.
        const int far = ::fcntl(sockets[0], F_DUPFD, 900);
        ASSERT_GE(far, 900);
        const std::vector<int> held{pipe_ends[0], pipe_ends[1], sockets[0], sockets[1], far};
        for (int fd : held) ASSERT_FALSE(close_on_exec(fd));
        for (int fd = 0; fd <= 2; ++fd) ASSERT_EQ(::fcntl(fd, F_SETFD, 0), 0);

        mark(3);

        for (int fd : held) EXPECT_TRUE(close_on_exec(fd)) << fd;
        for (int fd = 0; fd <= 2; ++fd) EXPECT_FALSE(close_on_exec(fd)) << "standard stream " << fd;
        for (int fd : held) ::close(fd);
    }
}
