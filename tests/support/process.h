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

}  // namespace halyx_desktop::testing
