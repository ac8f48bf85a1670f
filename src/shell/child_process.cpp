#include "shell/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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

// Gives the child's error number to the parent on report, and ends the child.
[[noreturn]] void child_failed(int report, int error) {
    while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// In the child, between fork and exec: only system calls, no allocation and
// no lock, as other threads of this process may have held one at the fork.
// Sets the child up as run_to_end says and runs the program; reports on
// report why not, when it cannot.
[[noreturn]] void start_child(char* const* argv, char* const* envp, int output, int report, pid_t parent) {
    // The child ends with this process, also when this process is killed and
    // cannot end it: the signal comes when the thread that forked ends, and
    // that thread waits for the child, so it ends only with the process. A
    // parent that ended before the signal was set shows as another parent.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(report, errno);
    if (::getppid() != parent) child_failed(report, ESRCH);
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
        ::dup2(output, STDERR_FILENO) < 0)
        child_failed(report, errno);
    // No other descriptor of this process passes to the program.
    if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Before Linux 5.11: each one up to the limit of open files.
        struct rlimit limit {};
        const rlim_t last =
            ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
        for (rlim_t fd = STDERR_FILENO + 1; fd < last; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    ::execve(argv[0], argv, envp);
    child_failed(report, errno);
}

// The error number start_child reported; 0 once the exec closed report
// unwritten.
int start_error(int report) {
    int error = 0;
    ssize_t n;
    while ((n = ::read(report, &error, sizeof error)) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(sizeof error) ? error : 0;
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
    // Why the child could not start, closed unwritten by its exec.
    int report[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) == 0) report[1] = above_standard_streams(report[1]);
    if (report[1] < 0) {
        end.code = errno;
        ::close(out[0]);
        ::close(out[1]);
        if (report[0] >= 0) ::close(report[0]);
        return end;
    }
    const auto args = pointers(argv);
    const auto vars = env ? pointers(*env) : std::vector<char*>();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) start_child(args.data(), env ? vars.data() : environ, out[1], report[1], parent);
    const int fork_error = errno;
    ::close(out[1]);
    ::close(report[1]);
    const int failed = pid < 0 ? fork_error : start_error(report[0]);
    ::close(report[0]);
    if (failed != 0) {
        ::close(out[0]);
        if (pid > 0) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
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
