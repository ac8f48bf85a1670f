// The running program's own file, and starting it again.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace halyx_desktop::shell {

// The file the running program was started from: the AppImage named by
// APPIMAGE when it runs as one (its executable then lives in the temporary
// mount APPDIR), otherwise the executable itself, links resolved. Ask before
// the file is replaced: afterwards the executable's entry names a deleted file.
Result<std::filesystem::path> locate_program_file();

// The same for an executable and the values of APPIMAGE and APPDIR (null when
// unset): the AppImage only when the executable lies inside APPDIR and
// APPIMAGE names an existing file (links resolved); otherwise the executable.
std::filesystem::path program_file_of(const std::filesystem::path& executable, const char* appimage,
                                      const char* appdir);

// The program file as it was when the program started, held open: its
// content outlives an update that replaces the file, so that a restart into
// an update that does not start can put it back.
class HeldProgram {
public:
    HeldProgram() = default;
    // Holds nothing when the file cannot be opened.
    explicit HeldProgram(const std::filesystem::path& file);
    HeldProgram(HeldProgram&& other) noexcept;
    HeldProgram& operator=(HeldProgram&& other) noexcept;
    ~HeldProgram();

    bool held() const { return fd_ >= 0; }
    // Puts the held content back in place of file, the way an update is
    // installed (see replace_file); a failure when nothing is held.
    Status put_back(const std::filesystem::path& file) const;

private:
    int fd_ = -1;
};

// Replaces the process with the program in file, given args (the first is
// the program's name as it was started). Only the standard streams pass to
// the new program: every descriptor above them is made close-on-exec first.
// Returns only on failure.
Status exec_program(const std::filesystem::path& file, const std::vector<std::string>& args);

// Marks every open descriptor from first up close-on-exec: with close_range
// where the kernel has it (CLOSE_RANGE_CLOEXEC, Linux 5.11), otherwise one by
// one (the one_by_one form, which tests call directly).
void close_on_exec_from(unsigned first);
void close_on_exec_one_by_one(unsigned first);

}  // namespace halyx_desktop::shell
