#include "shell/program.h"

#include <fcntl.h>
#include <link.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <system_error>
#include <utility>

#include "shell/child_process.h"
#include "shell/replace.h"

namespace halyx_desktop::shell {

namespace {

// Whether path lies inside dir: dir's components are a proper prefix of its.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
    const auto [dir_end, path_at] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
    return dir_end == dir.end() && path_at != path.end();
}

}  // namespace

std::filesystem::path program_file_of(const std::filesystem::path& executable, const char* appimage,
                                      const char* appdir) {
    // The AppImage runtime exports both to every process below it, so a value
    // inherited from another AppImage (a launcher, a terminal) names another
    // program: it counts only while this executable runs from the mount.
    if (!appimage || !*appimage || !appdir || !*appdir) return executable;
    std::error_code ec;
    const auto mount = std::filesystem::canonical(appdir, ec);
    if (ec || !lies_inside(executable, mount)) return executable;
    const auto image = std::filesystem::canonical(appimage, ec);
    if (ec || !std::filesystem::is_regular_file(image, ec)) return executable;
    return image;
}

Result<std::filesystem::path> locate_program_file() {
    std::error_code ec;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return program_file_of(executable, std::getenv("APPIMAGE"), std::getenv("APPDIR"));
}

void close_on_exec_one_by_one(unsigned first) {
    // The open descriptors as /proc lists them; without /proc, every number
    // up to the limit of open files.
    std::vector<int> open;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const std::string name = entry.path().filename();
        char* end = nullptr;
        const long fd = std::strtol(name.c_str(), &end, 10);
        if (*end == '\0' && fd >= static_cast<long>(first)) open.push_back(static_cast<int>(fd));
    }
    if (ec) {
        struct rlimit limit {};
        const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                                ? limit.rlim_cur
                                : 65536;
        for (rlim_t fd = first; fd < last; ++fd) open.push_back(static_cast<int>(fd));
    }
    for (int fd : open) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

void close_on_exec_from(unsigned first) {
    if (::close_range(first, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    close_on_exec_one_by_one(first);
}

std::optional<std::filesystem::path> own_interpreter() {
    std::optional<std::filesystem::path> found;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& header = info->dlpi_phdr[i];
                if (header.p_type != PT_INTERP) continue;
                // Mapped with the program, at its load address.
                *static_cast<std::optional<std::filesystem::path>*>(data) =
                    reinterpret_cast<const char*>(info->dlpi_addr + header.p_vaddr);
            }
            return 1;  // the program itself is the first object
        },
        &found);
    return found;
}

Status loads_here(const std::filesystem::path& loader, const std::filesystem::path& file,
                  std::chrono::milliseconds limit) {
    // A trace lists a line a library; a megabyte is thousands of them.
    constexpr std::size_t kReportLimit = 1 << 20;
    const ChildEnd end = run_to_end({loader.string(), file.string()}, {{"LD_TRACE_LOADED_OBJECTS=1", "LD_WARN=yes"}},
                                    limit, kReportLimit);
    switch (end.how) {
        case ChildEnd::How::NotStarted:
            return fail("the loader could not start: " + std::error_code(end.code, std::generic_category()).message());
        case ChildEnd::How::TimedOut:
            return fail("the loader did not finish within " + std::to_string(limit.count()) + " ms");
        case ChildEnd::How::NotWaited:
            return fail("the loader could not be waited for");
        case ChildEnd::How::Signalled:
            return fail("the loader ended with signal " + std::to_string(end.code));
        case ChildEnd::How::Exited:
            break;
    }
    if (end.output_cut) return fail("the loader's report is longer than " + std::to_string(kReportLimit) + " bytes");
    // The trace ends with status 0 also when something is missing: a library
    // shows as "libx.so.1 => not found", a symbol version as "version
    // `GLIBC_2.99' not found (required by ...)", a function as "undefined
    // symbol: f (...)".
    std::istringstream lines(end.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("not found") != std::string::npos || line.find("undefined symbol") != std::string::npos)
            return fail("the loader reports: " + line);
    }
    if (end.code != 0) {
        return fail("the loader ended with status " + std::to_string(end.code) + ": " +
                    end.output.substr(0, end.output.find('\n')));
    }
    return success();
}

HeldProgram::HeldProgram(const std::filesystem::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {}

HeldProgram::HeldProgram(HeldProgram&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

HeldProgram& HeldProgram::operator=(HeldProgram&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

HeldProgram::~HeldProgram() {
    if (fd_ >= 0) ::close(fd_);
}

Status HeldProgram::put_back(const std::filesystem::path& file) const {
    if (fd_ < 0) return fail("the program file was not held");
    return replace_file(file, fd_);
}

Status exec_program(const std::filesystem::path& file, const std::vector<std::string>& args) {
    std::vector<std::string> copies = args;
    if (copies.empty()) copies.push_back(file.string());
    std::vector<char*> argv;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Libraries leave descriptors open across exec (libcurl's sockets among
    // them): the new program must not hold the old one's connections.
    close_on_exec_from(3);
    ::execv(file.c_str(), argv.data());
    return fail(std::error_code(errno, std::generic_category()).message());
}

}  // namespace halyx_desktop::shell
