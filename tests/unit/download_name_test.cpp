// The names downloads are saved under.
#include <gtest/gtest.h>

#include <string>

#include "core/download_name.h"

using namespace halyx_desktop::download_name;

// Whatever the server suggests, the name is one plain file's in the folder:
// no folder part, nothing hidden, no control character.
TEST(DownloadName, APlainFileNameFromWhateverTheServerSuggests) {
    const struct {
        std::string suggested;
        std::string name;
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"Quarterly report 2024.pdf", "Quarterly report 2024.pdf"},
        {"../../.bashrc", "bashrc"},
        {"/etc/passwd", "passwd"},
        {"C:\\Users\\x\\evil.exe", "evil.exe"},
        {"folder/", "download"},
        {".hidden", "hidden"},
        {"..", "download"},
        {". . .", "download"},
        {"", "download"},
        {"  spaced  .txt  ", "spaced  .txt"},
        {"line\nbreak\ttab\x7f.txt", "line_break_tab_.txt"},
        {"c1\xc2\x85here.txt", "c1_here.txt"},
        {"r\xc3\xa9sum\xc3\xa9.pdf", "r\xc3\xa9sum\xc3\xa9.pdf"},
    };
    for (const auto& c : cases) EXPECT_EQ(plain_file_name(c.suggested), c.name) << c.suggested;
}

// A long name is cut in its stem, at a character's end, and keeps its
// extension; numbered, it still fits, so the engine's part file can be made
// beside it.
TEST(DownloadName, ALongNameFitsTheFileSystemWithItsExtensionAndNumber) {
    const std::string stem(300, 'a');
    const std::string name = plain_file_name(stem + ".pdf");
    EXPECT_EQ(name.size(), kLongest);
    EXPECT_EQ(name, std::string(kLongest - 4, 'a') + ".pdf");
    const std::string tenth = numbered(name, 10);
    EXPECT_EQ(tenth, std::string(kLongest - 9, 'a') + " (10).pdf");
    EXPECT_LE(tenth.size() + kPartSuffix.size(), 255u);

    // Two-byte characters are never cut in half: 241 bytes are left for
    // the stem, and the 121st character would end at the 242nd.
    std::string accents;
    for (int i = 0; i < 200; ++i) accents += "\xc3\xa9";
    EXPECT_EQ(plain_file_name(accents + ".md"), accents.substr(0, 240) + ".md");
    // An "extension" too long to be one is cut like the rest of the name.
    EXPECT_EQ(plain_file_name("x." + stem).size(), kLongest);
}

TEST(DownloadName, NumbersGoBeforeTheExtension) {
    const struct {
        std::string name;
        unsigned n;
        std::string numbered;
    } cases[] = {
        {"report.pdf", 0, "report.pdf"},
        {"report.pdf", 1, "report (1).pdf"},
        {"report.pdf", 12, "report (12).pdf"},
        {"archive.tar.gz", 2, "archive (2).tar.gz"},
        {"README", 1, "README (1)"},
        {"v1.2 notes", 1, "v1.2 notes (1)"},
        {"download", 3, "download (3)"},
    };
    for (const auto& c : cases) EXPECT_EQ(numbered(c.name, c.n), c.numbered) << c.name << " " << c.n;
}
