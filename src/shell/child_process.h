// Running a small program of the system to its end, within a time limit,
// and reading what it says.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace halyx_desktop::shell {

struct ChildEnd {
    enum class How {
        NotStarted,  // code: the error number
        Exited,      // code: the exit status
        Signalled,   // code: the signal
        TimedOut,    // killed once the limit had passed
        NotWaited,   // it could not be waited for
    };
    How how = How::NotStarted;
    int code = 0;
    // What it wrote on its standard output and error, in the order written,
    // up to the bytes kept; output_cut when it wrote more.
    std::string output;
    bool output_cut = false;
};

// Starts the program argv[0] (a full path: no shell, no PATH lookup) with
// argv and exactly the environment env (none: this process's own), standard
// input from /dev/null, standard output and error into one pipe, and no other
// descriptor of this process. Reads what it writes until it closes its output
// or the limit has passed, keeping the first `keep` bytes, and waits for its
// end within the same limit; after that it is killed and reaped. It never
// outlives this process: it is killed when this process ends (a parent-death
// signal), also when this process is killed during the wait.
ChildEnd run_to_end(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env,
                    std::chrono::milliseconds limit, std::size_t keep);

}  // namespace halyx_desktop::shell
