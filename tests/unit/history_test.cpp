/*
 * Tests how the onboarding history is read, written and saved. load_history reads a record whose
 * single field `completed` is a set of account ids, given as an object or as a one-element array.
 * A missing file reads as an empty set, and every failure carries the parser's or the file
 * system's text. encode_history writes compact JSON with ids in byte order. save_history writes to
 * the sibling "onboarding.tmp" and then renames it over the target, reporting which step failed.
 */
#include <gtest/gtest.h>

#include "onboarding/history.h"
#include "support/files.h"

using namespace halyx_desktop;
using namespace halyx_desktop::onboarding;
using halyx_desktop::testing::read_text;
using halyx_desktop::testing::TempDir;
using halyx_desktop::testing::write_text;
namespace fs = std::filesystem;

TEST(History, ReadsTheCompletedAccounts) {
    using Ids = std::set<std::string>;
    // An empty `want` means the case must fail, and `error` is then a substring that the failure
    // message must contain.
    struct Case {
        const char* text;
        std::optional<Ids> want;
        const char* error = "";
    };
    // Duplicate ids collapse into the set, unknown keys are skipped whatever they hold, keys match
    // case-sensitively, and a duplicate `completed` key is refused.
    const Case cases[] = {
        {R"({"completed":["x"],"other":5})", Ids{"x"}},
        {R"([["x"]])", Ids{"x"}},
        {R"({"completed":["x","x"]})", Ids{"x"}},
        {" {\"completed\" :\n[ ]\t}\r\n", Ids{}},
        {"[[]]", Ids{}},
        {R"({"b":{"completed":1},"completed":["b","a"],"c":[null]})", Ids{"a", "b"}},
        {"{}", std::nullopt, "missing field `completed` in struct History"},
        {"[]", std::nullopt, "invalid length 0, expected struct History with 1 element"},
        {R"([["x"],["y"]])", std::nullopt, "struct History"},
        {R"({"completed":1})", std::nullopt, "at field `completed` of struct History"},
        {R"({"completed":["x",1]})", std::nullopt, "expected a string"},
        {R"({"completed":null})", std::nullopt, "struct History"},
        {R"({"completed":[],"completed":[]})", std::nullopt, "duplicate field `completed` in struct History"},
        {R"({"Completed":[]})", std::nullopt, "missing field `completed`"},
        {"", std::nullopt, "parse error"},
        {R"({"completed":[]} x)", std::nullopt, "expected end of input"},
        {"{\"completed\":[\"\xFF\"]}", std::nullopt, "UTF-8"},
        {R"("completed")", std::nullopt, "expected struct History"},
    };
    for (const auto& c : cases) {
        // A fresh directory per case keeps one case's file from leaking into the next.
        TempDir dir;
        const auto file = dir / "onboarding.json";
        write_text(file, c.text);
        auto got = load_history(file);
        // ASSERT stops the case here, so the dereference or error() below always matches the
        // outcome that actually happened.
        ASSERT_EQ(got.ok(), c.want.has_value()) << c.text << (got ? "" : ": " + got.error());
        if (c.want) {
            EXPECT_EQ(*got, *c.want) << c.text;
        } else {
            EXPECT_NE(got.error().find(c.error), std::string::npos) << c.text << ": " << got.error();
        }
        // Loading must leave the file's bytes exactly as written, on success and on failure alike.
        EXPECT_EQ(read_text(file), c.text);
    }
}

TEST(History, MissingIsEmptyAndUnreadableIsTheFileSystemsText) {
    TempDir dir;
    // An absent file is not an error: it reads as an empty history.
    auto missing = load_history(dir / "onboarding.json");
    ASSERT_TRUE(missing.ok());
    EXPECT_TRUE(missing->empty());
    // A directory at the path cannot be read, and the error is the file system's own message.
    fs::create_directory(dir / "onboarding.json");
    auto directory = load_history(dir / "onboarding.json");
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error(), "Is a directory");
}

TEST(History, WritesCompactInByteOrderAndReadsBack) {
    EXPECT_EQ(*encode_history({}), R"({"completed":[]})");
    const std::set<std::string> ids{"b", "a", "B", "é\"\n"};
    auto text = encode_history(ids);
    ASSERT_TRUE(text.ok());
    // Byte order puts "B" (0x42) before "a" (0x61). The multi-byte "é" sorts last and is written
    // raw, while the quote and the line feed are escaped.
    EXPECT_EQ(*text, "{\"completed\":[\"B\",\"a\",\"b\",\"é\\\"\\n\"]}");

    TempDir dir;
    const auto file = dir / "onboarding.json";
    // The leftover temporary file is longer than the new text. Reading back the exact ids shows it
    // is replaced rather than partly overwritten, and after the rename it no longer exists.
    write_text(dir / "onboarding.tmp", "a longer leftover of a failed rename");
    ASSERT_TRUE(save_history(file, *text));
    EXPECT_FALSE(fs::exists(dir / "onboarding.tmp"));
    auto back = load_history(file);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, ids);
}

TEST(History, FailedRenameLeavesTheFileAndTheTemporarySibling) {
    TempDir dir;
    const auto file = dir / "onboarding.json";
    fs::create_directory(file);
    // A directory at the target makes the rename fail. The target stays a directory, and the
    // temporary sibling keeps the complete encoded text.
    auto st = save_history(file, *encode_history({"a"}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.failed, atomic_file::SaveStatus::Step::Rename);
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_EQ(read_text(dir / "onboarding.tmp"), R"({"completed":["a"]})");
}
