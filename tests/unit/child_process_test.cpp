// Running a small program to its end: how it ended, what it said, and what
// it was given of this process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "shell/child_process.h"

using halyx_desktop::shell::ChildEnd;
using halyx_desktop::shell::run_to_end;
using namespace std::chrono_literals;

TEST(RunToEnd, TellsHowTheProgramEndedAndWhatItSaid) {
    // Open without close-on-exec, as a library may leave one: not the child's.
    const int held = ::open("/dev/null", O_RDONLY);
    ASSERT_GT(held, STDERR_FILENO);
    // The child's shell expands $$ to its own process id, so the path names the child's own
    // descriptor table.
    const std::string fd = "/proc/$$/fd/";
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::optional<std::vector<std::string>> env;
        std::chrono::milliseconds limit;
        ChildEnd::How how;
        int code;
        std::string output;
    };
    // For NotStarted, code holds the errno; for Exited, the exit status; for Signalled, the signal
    // number; for TimedOut it is 0, and output holds what was printed before the stop.
    const Case cases[] = {
        {"not there", {"/nonexistent/program"}, std::nullopt, 5s, ChildEnd::How::NotStarted, ENOENT, ""},
        {"no full path", {"sh", "-c", "true"}, std::nullopt, 5s, ChildEnd::How::NotStarted, ENOENT, ""},
        {"both streams, in order",
         {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, std::nullopt, 5s, ChildEnd::How::Exited, 3,
         "out\nerr\n"},
        {"exactly the environment given", {"/usr/bin/env"}, std::vector<std::string>{"A=1", "B=two words"}, 5s,
         ChildEnd::How::Exited, 0, "A=1\nB=two words\n"},
        {"the standard streams and nothing else",
         {"/bin/sh", "-c",
          "readlink " + fd + "0; test -e " + fd + std::to_string(held) + " && echo held; exit 0"},
         std::nullopt, 5s, ChildEnd::How::Exited, 0, "/dev/null\n"},
        {"a signal", {"/bin/sh", "-c", "kill -TERM $$"}, std::nullopt, 5s, ChildEnd::How::Signalled, SIGTERM, ""},
        {"past the limit", {"/bin/sh", "-c", "echo started; exec sleep 30"}, std::nullopt, 300ms,
         ChildEnd::How::TimedOut, 0, "started\n"},
    };
    // Each case checks how the child ended, its code and its full output, and that none of the
    // output was cut.
    for (const auto& c : cases) {
        const ChildEnd end = run_to_end(c.argv, c.env, c.limit, 4096);
        EXPECT_EQ(end.how, c.how) << c.name;
        EXPECT_EQ(end.code, c.code) << c.name;
        EXPECT_EQ(end.output, c.output) << c.name;
        EXPECT_FALSE(end.output_cut) << c.name;
    }
    ::close(held);
}
