// A real install and restart: a copy of a small program that updates itself
// on the GTK backend is replaced by a package that records how it was started,
// or by one that does not start; a signed one that cannot start here is
// refused.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include "dunst_history.h"
#include "support/files.h"
#include "support/minisign_keys.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halyx_desktop::testing::dunst_history;
using halyx_desktop::testing::file_mode;
using halyx_desktop::testing::read_all;
using halyx_desktop::testing::read_text;
using halyx_desktop::testing::TempDir;
using halyx_desktop::testing::write_text;

namespace {

// A copy of the update helper as the program file in dir, mode 0751.
fs::path helper_copy(const TempDir& dir) {
    const fs::path program = fs::canonical(dir.path()) / "halyx-desktop";
    fs::copy_file(HALYX_UPDATE_HELPER, program);
    ::chmod(program.c_str(), 0751);
    return program;
}

// Whether the process runs: it exists and is no zombie waiting to be reaped.
bool running(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto name_end = stat.rfind(')');
    return name_end != std::string::npos && stat.size() > name_end + 2 && stat[name_end + 2] != 'Z';
}

}  // namespace

TEST(UpdateRestart, ThePackageReplacesTheProgramAndStartsWithTheSameArgumentsAndNoneOfItsDescriptors) {
    TempDir dir;
    const fs::path program = helper_copy(dir);
    const fs::path package = dir / "package";
    // It records how it was started and what it holds.
    const std::string script =
        "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$HALYX_UPDATE_RECORD\"\n"
        "for fd in /proc/$$/fd/*; do readlink \"$fd\" || true; done > \"$HALYX_UPDATE_RECORD.fds\"\n";
    write_text(package, script);
    const fs::path record = dir / "record";
    const fs::path held = dir / "held";

    auto child = halyx_desktop::testing::spawn({program.string(), package.string(), "--tray", "two words"},
                                               {{"HALYX_UPDATE_RECORD", record.string()},
                                                {"HALYX_UPDATE_HELD", held.string()}});
    ASSERT_EQ(halyx_desktop::testing::wait_exit(child.pid, 60s), 0) << read_all(child.err);

    // The same path and arguments, now running the package.
    EXPECT_EQ(read_text(record), program.string() + "\n" + package.string() + "\n--tray\ntwo words\n");
    EXPECT_EQ(read_text(program), script);
    struct stat st {};
    ::stat(program.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 5);

    // None of the pipes and sockets the old program had left open across exec.
    const std::string old_ones = read_text(held);
    const std::string now_held = read_text(fs::path(record.string() + ".fds"));
    ASSERT_NE(now_held, "");
    std::istringstream lines(old_ones);
    int names = 0;
    for (std::string name; std::getline(lines, name); ++names)
        EXPECT_EQ(now_held.find(name + "\n"), std::string::npos) << name << " passed to the new program:\n" << now_held;
    EXPECT_EQ(names, 4);
}

// A package that passed for a program of this machine and still does not
// start (its interpreter is missing): the program as it was goes back in its
// place and starts again in the same process, and the desktop says so.
TEST(UpdateRestart, AnUpdateThatDoesNotStartPutsTheProgramBackAndStartsIt) {
    TempDir dir;
    const fs::path program = helper_copy(dir);
    const std::string old_program = read_text(program);
    const fs::path package = dir / "package";
    write_text(package, "#!/nonexistent/interpreter\n");
    const fs::path starts = dir / "starts";

    const auto shown_before = dunst_history();
    auto child = halyx_desktop::testing::spawn({program.string(), package.string()},
                                               {{"HALYX_UPDATE_STARTS", starts.string()}});
    // The status is the second start's own.
    ASSERT_EQ(halyx_desktop::testing::wait_exit(child.pid, 60s), 4) << read_all(child.err);
    EXPECT_EQ(read_text(starts), "started\nstarted\n");
    EXPECT_TRUE(read_text(program) == old_program) << "the program file is not the old program";
    EXPECT_EQ(file_mode(program), 0751u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);

    const auto shown = dunst_history();
    ASSERT_EQ(shown.size(), shown_before.size() + 1);
    EXPECT_NE(shown.front().first.find("could not start"), std::string::npos) << shown.front().first;
    EXPECT_NE(shown.front().second.find("No such file or directory"), std::string::npos) << shown.front().second;
}

// Signed releases that pass for programs of this machine by their header and
// still cannot start here: one needs a library this computer lacks, one is a
// shared library, and two name an audit library, whose code the loader would
// run (it would leave a file beside the program). The install fails while the
// program runs on as it was (its own failure path ends it), its file stays
// the old program, and that file still starts.
TEST(UpdateRestart, ASignedUpdateThatCannotStartHereIsNotInstalled) {
    if (fs::path(HALYX_E2E_UPDATE_KEY_DIR).empty())
        GTEST_SKIP() << "this build made no update key (the minisign command is missing)";
    const halyx_desktop::testing::MinisignKey key{fs::path(HALYX_E2E_UPDATE_KEY_DIR)};
    for (const char* release : {"needs-beside", "shared-library", "names-audit", "names-depaudit"}) {
        SCOPED_TRACE(release);
        TempDir dir;
        const fs::path program = helper_copy(dir);
        const std::string old_program = read_text(program);
        const fs::path package = dir / "package";
        fs::copy_file(fs::path(HALYX_ELF_FIXTURES) / release, package);
        const fs::path signature = dir / "package.minisig";
        write_text(signature, key.sign(read_text(package), "version:9.9.9\tfile:halyx-desktop"));
        const fs::path starts = dir / "starts";

        const auto shown_before = dunst_history();
        auto child = halyx_desktop::testing::spawn(
            {program.string(), package.string()},
            {{"HALYX_UPDATE_SIGNATURE", signature.string()}, {"HALYX_UPDATE_STARTS", starts.string()}});
        EXPECT_EQ(halyx_desktop::testing::wait_exit(child.pid, 60s), 3);
        EXPECT_NE(read_all(child.err).find("Could not install the update\n"), std::string::npos);
        EXPECT_TRUE(read_text(program) == old_program) << "the program file is not the old program";
        EXPECT_EQ(file_mode(program), 0751u);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
        EXPECT_EQ(dunst_history().size(), shown_before.size());

        // A second start of the file finds the first one's line and ends at once.
        auto again = halyx_desktop::testing::spawn({program.string(), package.string()},
                                                   {{"HALYX_UPDATE_STARTS", starts.string()}});
        EXPECT_EQ(halyx_desktop::testing::wait_exit(again.pid, 60s), 4);
        EXPECT_EQ(read_text(starts), "started\nstarted\n");
    }
}

// The program ends while the loader traces a package (here one that needs a
// library beside it that never opens, a named pipe): the loader ends with it
// instead of waiting on.
TEST(UpdateRestart, TheLoaderCheckingAPackageEndsWithTheProgram) {
    TempDir dir;
    const fs::path program = helper_copy(dir);
    const fs::path package = dir / "package";
    fs::copy_file(fs::path(HALYX_ELF_FIXTURES) / "needs-beside", package);
    ASSERT_EQ(::mkfifo((dir / "libhalyx-beside.so").c_str(), 0600), 0);

    auto child = halyx_desktop::testing::spawn({program.string(), package.string()});
    // The loader, tracing the new file beside the program file.
    pid_t loader = -1;
    ASSERT_TRUE(halyx_desktop::testing::wait_until([&] {
        for (const auto& p : halyx_desktop::testing::descendants(child.pid)) {
            const std::string args = read_text("/proc/" + std::to_string(p.pid) + "/cmdline");
            if (args.find(dir.path().string() + "/.halyx-desktop.update-") != std::string::npos) loader = p.pid;
        }
        return loader > 0;
    }, 30s)) << read_all(child.err);

    ::kill(child.pid, SIGKILL);
    EXPECT_EQ(halyx_desktop::testing::wait_exit(child.pid, 10s), 128 + SIGKILL);
    EXPECT_TRUE(halyx_desktop::testing::wait_until([&] { return !running(loader); }, 3s));
    if (running(loader)) ::kill(loader, SIGKILL);
}
