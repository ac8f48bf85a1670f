// Child processes for tests: start a program with extra environment, read
// what it prints, wait for its end with a limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halyx_desktop::testing {

struct Child {
    pid_t pid = -1;
    int out = -1;  // its standard output
    int err = -1;  // its standard error
};

Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

// The exit status (128 + signal for a killed process), or none when the limit passed.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit);

// One line without its line feed; empty at the end of the output.
std::string read_line(int fd);
// Everything until the end of the output.
std::string read_all(int fd);

// Runs a shell command and returns what it printed on standard output.
std::string run_command(const std::string& command);

// A process as /proc shows it.
struct ProcessInfo {
    pid_t pid = -1;
    pid_t parent = -1;
    std::string name;  // the command name, at most 15 bytes ("WebKitWebProces")
    char state = '?';  // 'Z' for a zombie
};

// Every process below pid: its children, theirs, and so on, zombies included.
std::vector<ProcessInfo> descendants(pid_t pid);

// The WebKit web processes below pid, each with whether it runs confined by
// bubblewrap: started by bwrap, in a mount namespace other than pid's.
struct WebProcess {
    pid_t pid = -1;
    bool confined = false;
};
std::vector<WebProcess> web_processes_below(pid_t pid);

// Waits until a thread of this process (its id from gettid) sits blocked, as
// in a wait on a condition variable, or the limit passes: for a test whose
// signal must find the thread already waiting, however busy the machine.
bool wait_blocked(pid_t thread, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace halyx_desktop::testing
