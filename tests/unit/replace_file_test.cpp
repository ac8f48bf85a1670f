// Replacing the program file: whole, with the old mode, through a sibling;
// and putting back the one held before.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support/files.h"
#include "shell/program.h"
#include "shell/replace.h"

using namespace halyx_desktop;
using halyx_desktop::testing::read_text;
using halyx_desktop::testing::file_mode;
using halyx_desktop::testing::TempDir;
using halyx_desktop::testing::write_text;
namespace fs = std::filesystem;

namespace {

std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(ReplaceFile, ReplacesWholeKeepingTheMode) {
    TempDir dir;
    const auto program = dir / "halyx-desktop";
    write_text(program, std::string(100000, 'o'));
    ::chmod(program.c_str(), 0751);
    struct stat before {};
    ::stat(program.c_str(), &before);

    const std::string package("new\0bytes", 9);
    ASSERT_TRUE(shell::replace_file(program, package).ok());
    EXPECT_EQ(read_text(program), package);
    EXPECT_EQ(file_mode(program), 0751u);
    struct stat after {};
    ::stat(program.c_str(), &after);
    EXPECT_NE(before.st_ino, after.st_ino);  // a new file, so a running program keeps its old one
    EXPECT_EQ(entries(dir.path()), 1u);      // no sibling left behind
}

TEST(ReplaceFile, ALinkKeepsPointingAtTheReplacedFile) {
    TempDir dir;
    fs::create_directory(dir / "opt");
    write_text(dir / "opt/halyx-desktop", "old");
    ::chmod((dir / "opt/halyx-desktop").c_str(), 0700);
    fs::create_symlink(dir / "opt/halyx-desktop", dir / "halyx");

    ASSERT_TRUE(shell::replace_file(dir / "halyx", "new").ok());
    EXPECT_TRUE(fs::is_symlink(dir / "halyx"));
    EXPECT_EQ(read_text(dir / "opt/halyx-desktop"), "new");
    EXPECT_EQ(file_mode(dir / "opt/halyx-desktop"), 0700u);
}

TEST(ReplaceFile, FailuresLeaveEverythingAsItWas) {
    TempDir dir;
    EXPECT_FALSE(shell::replace_file(dir / "missing", "new").ok());
    fs::create_directory(dir / "folder");
    EXPECT_FALSE(shell::replace_file(dir / "folder", "new").ok());
    EXPECT_EQ(entries(dir.path()), 1u);

    // A directory where no file can be made: /proc refuses even root.
    auto st = shell::replace_file("/proc/self/status", "new");
    EXPECT_FALSE(st.ok());

    // A directory the user may not write to (root may write anywhere).
    if (::geteuid() != 0) {
        write_text(dir / "folder/halyx-desktop", "old");
        ::chmod((dir / "folder").c_str(), 0555);
        EXPECT_FALSE(shell::replace_file(dir / "folder/halyx-desktop", "new").ok());
        EXPECT_EQ(read_text(dir / "folder/halyx-desktop"), "old");
        EXPECT_EQ(entries(dir / "folder"), 1u);
        ::chmod((dir / "folder").c_str(), 0755);
    }
}

// The program file as it was, held open before an update replaced it, goes
// back whole (more than one read's worth) with the mode it has.
TEST(ReplaceFile, AHeldProgramGoesBackInPlaceOfItsReplacement) {
    TempDir dir;
    const auto program = dir / "halyx-desktop";
    std::string old_program(200000, 'o');
    old_program[150000] = '\0';
    write_text(program, old_program);
    ::chmod(program.c_str(), 0751);
    const shell::HeldProgram held(program);
    ASSERT_TRUE(held.held());
    ASSERT_TRUE(shell::replace_file(program, "#!/nonexistent/interpreter\n").ok());

    ASSERT_TRUE(held.put_back(program).ok());
    EXPECT_EQ(read_text(program), old_program);
    EXPECT_EQ(file_mode(program), 0751u);
    EXPECT_EQ(entries(dir.path()), 1u);

    EXPECT_FALSE(shell::HeldProgram(dir / "missing").put_back(program).ok());
    EXPECT_EQ(read_text(program), old_program);
}
