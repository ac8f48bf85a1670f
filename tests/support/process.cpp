/*
 * Starts child programs with pipes on their standard output and error, reads those pipes, and
 * polls for the child's end with a limit. spawn hands back the pipe ends that read_line and
 * read_all consume, and wait_exit reaps the same pid. A second part reads /proc: one snapshot of
 * every process supplies the parent chains that descendants climbs, web_processes_below filters
 * those by command name and mount namespace, and wait_blocked samples one thread's scheduler
 * state.
 */
#include "support/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace halyx_desktop::testing {

Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        // setenv runs after fork, so the extra variables reach only the child, and execv passes
        // them on with the rest of its environment.
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv takes argv[0] as the program's path, with no search of PATH; exit status 127 marks
        // a start that failed.
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent drops its write ends so that a read sees end of output once the child has closed
    // its own.
    close(out[1]);
    close(err[1]);
    return {pid, out[0], err[0]};
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string read_line(int fd) {
    std::string line;
    // One byte per read, so nothing after the line feed is taken from the pipe; the rest stays
    // there for a later read.
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

std::string read_all(int fd) {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    return all;
}

std::string run_command(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

namespace {

std::map<pid_t, ProcessInfo> all_processes() {
    std::map<pid_t, ProcessInfo> all;
    std::error_code ec;
    for (const auto& dir : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = dir.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file(dir.path() / "stat");
        std::string stat;
        std::getline(file, stat);
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        const auto open = stat.find('(');
        // The last parenthesis ends the name: "42 (a) b) S 7 ..." gives name "a) b", state S and
        // parent 7. A process that ended before its stat was read leaves an empty line, which is
        // skipped here.
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        ProcessInfo info;
        info.pid = std::stoi(pid);
        info.name = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 1));
        rest >> info.state >> info.parent;
        all[info.pid] = info;
    }
    return all;
}

std::string mount_namespace(pid_t pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/mnt", ec).string();
}

}  // namespace

std::vector<ProcessInfo> descendants(pid_t pid) {
    const auto all = all_processes();
    std::vector<ProcessInfo> found;
    for (const auto& [p, info] : all) {
        // Climbs from each process's parent toward init; a parent missing from the snapshot ends
        // the climb with 0. With 300 a child of 250 and 250 a child of 200, descendants(200) holds
        // 250 and 300 but not 200.
        for (pid_t up = info.parent; up > 1;) {
            if (up == pid) {
                found.push_back(info);
                break;
            }
            auto it = all.find(up);
            up = it == all.end() ? 0 : it->second.parent;
        }
    }
    return found;
}

std::vector<WebProcess> web_processes_below(pid_t pid) {
    const auto below = descendants(pid);
    const std::string app_namespace = mount_namespace(pid);
    std::vector<WebProcess> found;
    for (const auto& p : below) {
        // The command name is cut to 15 bytes, hence the prefix WebKitWebProces; zombies are left
        // out.
        if (p.state == 'Z' || p.name.rfind("WebKitWebProces", 0) != 0) continue;
        bool started_by_bwrap = false;
        for (const auto& q : below)
            if (q.pid == p.parent) started_by_bwrap = q.name == "bwrap";
        const std::string ns = mount_namespace(p.pid);
        found.push_back({p.pid, started_by_bwrap && !ns.empty() && ns != app_namespace});
    }
    return found;
}

bool wait_blocked(pid_t thread, std::chrono::milliseconds limit) {
    const std::string stat_file = "/proc/self/task/" + std::to_string(thread) + "/stat";
    const auto blocked = [&] {
        std::ifstream file(stat_file);
        std::string stat;
        std::getline(file, stat);
        const auto close = stat.rfind(')');
        // The state is the character two places after the last parenthesis; S is an interruptible
        // sleep, the state a thread waiting on a futex shows.
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
    };
    // Seen twice a little apart: a lock taken in passing blocks only for a moment.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (int seen = 0; seen < 2;) {
        if (std::chrono::steady_clock::now() >= until) return false;
        // A sample that is not S sets the count back to zero, so only two blocked samples in a row
        // end the wait.
        seen = blocked() ? seen + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace halyx_desktop::testing
