#include "support/files.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

namespace halyx_desktop::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "halyx-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_text(const std::filesystem::path& file) {
    // In blocks: tests read whole program files (tens of megabytes in a
    // sanitizer build), which a character at a time takes minutes on a busy
    // machine. Files of /proc tell no size, so this reads to the end.
    std::ifstream in(file, std::ios::binary);
    std::string text;
    char block[1 << 16];
    while (in.read(block, sizeof block) || in.gcount() > 0) text.append(block, static_cast<std::size_t>(in.gcount()));
    return text;
}

void write_text(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

unsigned file_mode(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

}  // namespace halyx_desktop::testing
