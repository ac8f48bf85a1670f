// Small helpers shared by the tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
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
