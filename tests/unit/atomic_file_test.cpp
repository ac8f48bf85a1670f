/*
 * Exercises the atomic file helpers against real files in a temporary directory. temp_path names a
 * sibling by swapping the last extension for ".tmp". read_whole tells a missing file (an empty
 * optional) apart from one that cannot be read (an error). atomic_save writes that sibling and
 * then renames it over the target. The tests check that a stale sibling is overwritten and gone
 * after success, and that a failure reports its step and leaves the target's old contents.
 */
#include <gtest/gtest.h>

#include "core/atomic_file.h"
#include "support/files.h"

using namespace halyx_desktop;
using halyx_desktop::testing::read_text;
using halyx_desktop::testing::TempDir;
using halyx_desktop::testing::write_text;
namespace fs = std::filesystem;

TEST(AtomicFile, TempPathReplacesTheExtension) {
    EXPECT_EQ(atomic_file::temp_path("/d/preferences.json"), fs::path("/d/preferences.tmp"));
    EXPECT_EQ(atomic_file::temp_path("/d/delivered.json"), fs::path("/d/delivered.tmp"));
    // Only the last extension is replaced, so "a.b.json" keeps "a.b" and becomes "a.b.tmp"; a name
    // with no extension gets ".tmp" appended instead.
    EXPECT_EQ(atomic_file::temp_path("/d/a.b.json"), fs::path("/d/a.b.tmp"));
    EXPECT_EQ(atomic_file::temp_path("/d/marker"), fs::path("/d/marker.tmp"));
}

TEST(AtomicFile, ReadsWholeOrNothingWhenMissing) {
    TempDir dir;
    auto missing = atomic_file::read_whole(dir / "none.json");
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());

    // The three-byte string holds a zero byte in the middle, so the read must be byte-exact rather
    // than stopping at the first NUL.
    write_text(dir / "a.json", std::string("x\0y", 3));
    auto some = atomic_file::read_whole(dir / "a.json");
    ASSERT_TRUE(some.ok());
    EXPECT_EQ(**some, std::string("x\0y", 3));

    // A path that exists but is a directory is an error, not "missing": read_whole reports the
    // system's message for it.
    fs::create_directory(dir / "d.json");
    auto directory = atomic_file::read_whole(dir / "d.json");
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error(), "Is a directory");
}

TEST(AtomicFile, SaveReplacesTheFileThroughItsSibling) {
    TempDir dir;
    const auto file = dir / "state.json";
    // The leftover is longer than "{}", so a sibling that was not truncated before writing would
    // leave trailing bytes in the saved file.
    write_text(dir / "state.tmp", "a longer leftover of an earlier failed save");
    ASSERT_TRUE(atomic_file::atomic_save(file, "{}"));
    EXPECT_EQ(read_text(file), "{}");
    // The rename moves the sibling onto the target, so no ".tmp" file remains after a successful
    // save.
    EXPECT_FALSE(fs::exists(dir / "state.tmp"));
    ASSERT_TRUE(atomic_file::atomic_save(file, "[1]"));
    EXPECT_EQ(read_text(file), "[1]");
}

TEST(AtomicFile, FailedStepsLeaveTheFileAsItWas) {
    TempDir dir;
    const auto file = dir / "state.json";
    write_text(file, "old");

    // The temporary path is a directory: the write fails.
    fs::create_directory(dir / "state.tmp");
    auto st = atomic_file::atomic_save(file, "new");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.failed, atomic_file::SaveStatus::Step::Write);
    EXPECT_EQ(st.error, "Is a directory");
    EXPECT_EQ(read_text(file), "old");
    fs::remove(dir / "state.tmp");

    // The target is a directory: the rename fails and the written sibling stays.
    const auto target = dir / "other.json";
    fs::create_directory(target);
    // The sibling is written before the rename is tried, so a failed rename leaves the new text in
    // "other.tmp" and the target untouched.
    st = atomic_file::atomic_save(target, "new");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.failed, atomic_file::SaveStatus::Step::Rename);
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(read_text(dir / "other.tmp"), "new");
}
