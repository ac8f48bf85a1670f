#include "shell/program.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace halyx_desktop::shell {

Result<std::filesystem::path> locate_program_file() {
    std::error_code ec;
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) {
        auto file = std::filesystem::canonical(appimage, ec);
        if (ec) return fail(ec.message());
        return file;
    }
    auto file = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return file;
}

Status exec_program(const std::filesystem::path& file, const std::vector<std::string>& args) {
    std::vector<std::string> copies = args;
    if (copies.empty()) copies.push_back(file.string());
    std::vector<char*> argv;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(file.c_str(), argv.data());
    return fail(std::error_code(errno, std::generic_category()).message());
}

}  // namespace halyx_desktop::shell
