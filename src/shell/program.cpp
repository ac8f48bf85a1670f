#include "shell/program.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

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
