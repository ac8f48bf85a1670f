#include "shell/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace halyx_desktop::shell {

namespace {

std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
    out.push_back(nullptr);
    return out;
}

// The pipe's write end above the standard streams, so that setting those up
// in the child cannot close it first.
int above_standard_streams(int fd) {
    if (fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

}  // namespace

ChildEnd run_to_end(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env,
                    std::chrono::milliseconds limit, std::size_t keep) {
    ChildEnd end;
    if (argv.empty()) {
        end.code = EINVAL;
        return end;
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        end.code = errno;
        return end;
    }
    out[1] = above_standard_streams(out[1]);
    if (out[1] < 0) {
        end.code = errno;
        ::close(out[0]);
        return end;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    const auto args = pointers(argv);
    const auto vars = env ? pointers(*env) : std::vector<char*>();
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env ? vars.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (failed != 0) {
        ::close(out[0]);
        end.code = failed;
        return end;
    }

    // What it writes, until it closes its end or the time is up.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        pollfd p{out[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buf[4096];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const auto got = static_cast<std::size_t>(n);
        const std::size_t room = keep - std::min(keep, end.output.size());
        end.output.append(buf, std::min(got, room));
        if (got > room) end.output_cut = true;
    }
    ::close(out[0]);

    int status = 0;
    pid_t waited;
    for (;;) {
        waited = ::waitpid(pid, &status, WNOHANG);
        if (waited < 0 && errno == EINTR) continue;
        if (waited != 0 || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (waited == 0) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        end.how = ChildEnd::How::TimedOut;
    } else if (waited < 0) {
        end.how = ChildEnd::How::NotWaited;
    } else if (WIFEXITED(status)) {
        end.how = ChildEnd::How::Exited;
        end.code = WEXITSTATUS(status);
    } else {
        end.how = ChildEnd::How::Signalled;
        end.code = WTERMSIG(status);
    }
    return end;
}

}  // namespace halyx_desktop::shell
