// Small helpers shared by the tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace halyx_desktop::testing {

// A fresh directory under the system's temporary directory, removed with its content.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The whole file, or empty when it cannot be read.
std::string read_text(const std::filesystem::path& file);

// Creates or truncates the file and writes the text.
void write_text(const std::filesystem::path& file, const std::string& text);

// The file's permission bits, or 0 when it cannot be read.
unsigned file_mode(const std::filesystem::path& file);

// The names in the directory (none when it cannot be read).
std::set<std::string> files_in(const std::filesystem::path& dir);

// The environment in which the tests' preloaded library (at `library`) has
// every lock on a file below dir refused, as an NFS home without its lock
// service refuses them. The sanitizer's runtime then comes after it.
std::map<std::string, std::string> refusing_locks_below(const std::string& library,
                                                        const std::filesystem::path& dir);

// The lock file a launch in such an environment said it keeps instead, or
// empty. It lies outside the test's directories: a test removes it at its end.
std::filesystem::path lock_kept_in(const std::string& said);

// How often the part occurs in the text, without overlaps.
std::size_t occurrences(const std::string& text, const std::string& part);

// Polls until the condition holds or the time is up; returns the last answer.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

}  // namespace halyx_desktop::testing
