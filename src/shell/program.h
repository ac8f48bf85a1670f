// The running program's own file, and starting it again.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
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

// The loader the running program was started with: the program interpreter
// (PT_INTERP) its executable names, as it names it; none for a statically
// linked program.
std::optional<std::filesystem::path> own_interpreter();

// Whether the dynamically linked program in file loads here with loader,
// which must be the C library's loader this program runs with (GNU ld.so):
// every library it needs is found (its own folder's through $ORIGIN too), at
// every symbol version it needs, and every function it binds at start is
// there (all of them for a program linked with -z now, as this project's are;
// a program that binds lazily binds at its first call). The loader runs in
// its trace mode (LD_TRACE_LOADED_OBJECTS, with LD_WARN so that it binds as
// the start would), which maps the libraries and runs none of the program's
// code, nor its IFUNC resolvers; with those two variables as its whole
// environment, no descriptor of this process, and at most limit to finish.
// The failure names what is missing, in the loader's words.
Status loads_here(const std::filesystem::path& loader, const std::filesystem::path& file,
                  std::chrono::milliseconds limit);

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
