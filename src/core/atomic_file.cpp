/*
 * Reads and writes whole files through POSIX calls. A save writes a sibling temporary file and
 * then renames it over the target. Fd owns one descriptor and closes it on scope exit unless close
 * was already called explicitly. create_private_directories builds a directory chain with
 * owner-only modes for new parts.
 */
#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace halyx_desktop::atomic_file {

namespace {

std::string os_error(int code) { return std::error_code(code, std::generic_category()).message(); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now, reporting the error that close may carry for a write.
    int close() {
        int rc = ::close(fd_);
        // The descriptor is reset even when close fails, so the destructor never closes it a
        // second time.
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

}  // namespace

std::filesystem::path temp_path(const std::filesystem::path& file) {
    auto p = file;
    // Only the last extension is replaced, or one is added: "config.json" gives "config.tmp", and
    // "state" gives "state.tmp".
    return p.replace_extension("tmp");
}

Result<std::optional<std::string>> read_whole(const std::filesystem::path& file) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // A missing file is not an error: it yields an empty optional, and any other open failure
        // fails.
        if (errno == ENOENT) return std::optional<std::string>{};
        return fail(os_error(errno));
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal is retried.
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(std::move(text));
}

Status write_whole(const std::filesystem::path& file, std::string_view text, Access access) {
    const bool private_file = access == Access::Private;
    // The requested mode is further reduced by the process umask.
    Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, private_file ? 0600 : 0666));
    if (fd.get() < 0) return fail(os_error(errno));
    // The mode of open applies only to a new file; a leftover keeps its own.
    if (private_file && ::fchmod(fd.get(), 0600) != 0) return fail(os_error(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        // write may accept fewer bytes than asked, so the loop resumes from done until all are
        // written.
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    if (fd.close() != 0) return fail(os_error(errno));
    return success();
}

SaveStatus atomic_save(const std::filesystem::path& file, std::string_view text, Access access) {
    const auto temp = temp_path(file);
    if (Status st = write_whole(temp, text, access); !st) return SaveStatus{SaveStatus::Step::Write, st.error()};
    // The temporary file sits in the target's directory, so the rename stays on one filesystem and
    // replaces the target in one step. The returned Step tells whether writing or renaming failed.
    if (std::rename(temp.c_str(), file.c_str()) != 0) return SaveStatus{SaveStatus::Step::Rename, os_error(errno)};
    return SaveStatus{};
}

Status create_private_directories(const std::filesystem::path& dir) {
    std::filesystem::path path;
    for (const auto& part : dir) {
        path /= part;
        // Every prefix is created with mode 0700. Parts that already exist pass through EEXIST and
        // keep their own mode, and an absolute path's first part "/" always takes that path.
        if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return fail(os_error(errno));
    }
    // A file of that name, say, is no directory to put files in.
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return fail(os_error(ENOTDIR));
    return success();
}

}  // namespace halyx_desktop::atomic_file
