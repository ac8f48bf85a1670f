#include "shell/replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace halyx_desktop::shell {

namespace {

std::string os_error(int code) { return std::error_code(code, std::generic_category()).message(); }

// A new sibling's name: this, then the six letters and digits mkostemp puts
// in place of its XXXXXX.
std::string sibling_prefix(const std::filesystem::path& target) { return "." + target.filename().string() + ".update-"; }
constexpr std::size_t kSiblingSuffix = 6;

// The sibling is created with mkostemp, so this remembers to remove it.
class Sibling {
public:
    explicit Sibling(const std::filesystem::path& target)
        : path_((target.parent_path() / (sibling_prefix(target) + std::string(kSiblingSuffix, 'X'))).string()) {
        fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
        if (fd_ < 0) error_ = errno;
    }
    Sibling(const Sibling&) = delete;
    Sibling& operator=(const Sibling&) = delete;
    ~Sibling() {
        if (fd_ >= 0) ::close(fd_);
        if (!kept_ && error_ == 0) ::unlink(path_.c_str());
    }

    int fd() const { return fd_; }
    int error() const { return error_; }
    const std::string& path() const { return path_; }
    // Closes now, so that an error that close reports for the writes is seen.
    bool close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0;
    }
    void keep() { kept_ = true; }

private:
    std::string path_;
    int fd_ = -1;
    int error_ = 0;
    bool kept_ = false;
};

Status write_all(int fd, std::string_view content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return success();
}

// Copies the whole content of source, from its start, to fd.
Status copy_all(int source, int fd) {
    char buffer[64 * 1024];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(source, buffer, sizeof buffer, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        if (n == 0) return success();
        if (Status st = write_all(fd, std::string_view(buffer, static_cast<std::size_t>(n))); !st) return st;
        at += n;
    }
}

// After the rename only durability is at stake, so a failure here is not one of the replacement.
void sync_directory(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Replaces the file at path with what write puts in the sibling's descriptor.
Status replace_with(const std::filesystem::path& path, const std::function<Status(int)>& write,
                    const NewFileCheck& check = {}) {
    std::error_code ec;
    const auto target = std::filesystem::canonical(path, ec);
    if (ec) return fail(ec.message());
    struct stat old {};
    if (::stat(target.c_str(), &old) != 0) return fail(os_error(errno));
    if (!S_ISREG(old.st_mode)) return fail(os_error(EINVAL));

    Sibling sibling(target);
    if (sibling.fd() < 0) return fail(os_error(sibling.error()));
    if (Status st = write(sibling.fd()); !st) return st;
    if (::fchmod(sibling.fd(), old.st_mode & 07777) != 0) return fail(os_error(errno));
    if (::fsync(sibling.fd()) != 0) return fail(os_error(errno));
    if (!sibling.close()) return fail(os_error(errno));
    if (check) {
        if (Status st = check(sibling.path()); !st) return st;
    }
    if (std::rename(sibling.path().c_str(), target.c_str()) != 0) return fail(os_error(errno));
    sibling.keep();
    sync_directory(target.parent_path());
    return success();
}

}  // namespace

Status replace_file(const std::filesystem::path& path, std::string_view content, const NewFileCheck& check) {
    return replace_with(path, [content](int fd) { return write_all(fd, content); }, check);
}

Status replace_file(const std::filesystem::path& path, int source) {
    return replace_with(path, [source](int fd) { return copy_all(source, fd); });
}

void remove_left_siblings(const std::filesystem::path& path) {
    std::error_code ec;
    const auto target = std::filesystem::canonical(path, ec);
    if (ec) return;
    const std::string prefix = sibling_prefix(target);
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(target.parent_path().c_str()), ::closedir);
    if (!dir) return;
    const auto made_by_mkostemp = [](std::string_view suffix) {
        if (suffix.size() != kSiblingSuffix) return false;
        for (char c : suffix)
            if (!(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9')) return false;
        return true;
    };
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(prefix) || !made_by_mkostemp(name.substr(prefix.size()))) continue;
        // A regular file of this user's, never what a link names.
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        ::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
    }
}

}  // namespace halyx_desktop::shell
