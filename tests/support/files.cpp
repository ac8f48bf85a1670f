/*
 * Helpers for tests that touch files: a temporary directory that removes itself, whole-file reads
 * and writes, permission bits, directory listings, the environment that makes the preloaded
 * library refuse locks, and reading the lock path a launch reports.
 */
#include "support/files.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace halyx_desktop::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "halyx-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a writable
    // std::string.
    path_ = ::mkdtemp(pattern.data());
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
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
    // Keeps the permission bits plus setuid, setgid and sticky: a file of mode 0100644 gives 0644.
    return st.st_mode & 07777;
}

std::set<std::string> files_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    // A missing or unreadable directory sets ec and leaves the loop empty instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        names.insert(entry.path().filename().string());
    return names;
}

std::map<std::string, std::string> refusing_locks_below(const std::string& library,
                                                        const std::filesystem::path& dir) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    // An existing ASAN_OPTIONS is kept and extended after a colon, so halt_on_error=1 becomes
    // halt_on_error=1:verify_asan_link_order=0.
    return {{"LD_PRELOAD", library},
            {"HALYX_LOCKLESS", dir.string()},
            {"ASAN_OPTIONS", std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"}};
}

std::filesystem::path lock_kept_in(const std::string& said) {
    const std::string kept = "The single-instance lock is kept in ";
    const auto from = said.find(kept);
    if (from == std::string::npos) return {};
    const auto to = said.find(": ", from + kept.size());
    if (to == std::string::npos) return {};
    // The path runs from the end of the marker to the next colon and blank: "... is kept in
    // /tmp/h.lock: reason" gives /tmp/h.lock.
    return said.substr(from + kept.size(), to - from - kept.size());
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // Each search resumes after the whole match, so "aa" occurs twice in "aaaa", not three times.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

}  // namespace halyx_desktop::testing
