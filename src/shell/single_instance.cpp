#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace halyx_desktop::shell {

namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr char kAck = 'A';

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// A directory we may put the socket in: ours, not a link, and closed to others.
bool is_private_dir(const std::filesystem::path& dir) {
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

bool write_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads exactly size bytes, giving up after the deadline.
bool read_all(int fd, void* data, std::size_t size, std::chrono::steady_clock::time_point deadline) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void append_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint32_t read_u32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
}

// The launch's activation tokens travel as extra texts that begin with a NUL
// byte, "\0NAME=value", which no command-line argument can hold. An older
// instance reads them as arguments, which it ignores, and a launch of an
// older build simply sends none: either side may be the older one.
constexpr char kXdgActivationToken[] = "XDG_ACTIVATION_TOKEN";
constexpr char kDesktopStartupId[] = "DESKTOP_STARTUP_ID";

std::string token_text(std::string_view name, const std::string& value) {
    return std::string(1, '\0') + std::string(name) + "=" + value;
}

// Message: the total length, then each text as length and bytes; the working
// directory is the last text.
std::string encode(const Launch& launch) {
    std::vector<std::string> texts = launch.args;
    if (!launch.xdg_activation_token.empty())
        texts.push_back(token_text(kXdgActivationToken, launch.xdg_activation_token));
    if (!launch.desktop_startup_id.empty())
        texts.push_back(token_text(kDesktopStartupId, launch.desktop_startup_id));
    std::string body;
    append_u32(body, static_cast<std::uint32_t>(texts.size()));
    for (const auto& a : texts) {
        append_u32(body, static_cast<std::uint32_t>(a.size()));
        body += a;
    }
    append_u32(body, static_cast<std::uint32_t>(launch.cwd.size()));
    body += launch.cwd;
    std::string msg;
    append_u32(msg, static_cast<std::uint32_t>(body.size()));
    return msg + body;
}

// Files a "\0NAME=value" text under its name; unknown names are skipped, so
// a later build may send more.
void take_token(std::string_view text, Launch& launch) {
    text.remove_prefix(1);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) return;
    const auto name = text.substr(0, eq);
    const std::string value(text.substr(eq + 1));
    if (name == kXdgActivationToken) launch.xdg_activation_token = value;
    if (name == kDesktopStartupId) launch.desktop_startup_id = value;
}

bool decode(const std::string& body, Launch& launch) {
    std::size_t at = 0;
    auto take = [&](std::string& out) {
        if (body.size() - at < 4) return false;
        std::uint32_t len = read_u32(body, at);
        at += 4;
        if (body.size() - at < len) return false;
        out.assign(body, at, len);
        at += len;
        return true;
    };
    if (body.size() < 4) return false;
    std::uint32_t count = read_u32(body, 0);
    at = 4;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string a;
        if (!take(a)) return false;
        if (!a.empty() && a[0] == '\0')
            take_token(a, launch);
        else
            launch.args.push_back(std::move(a));
    }
    return take(launch.cwd) && at == body.size();
}

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

Launch Launch::from_environment(std::vector<std::string> args, std::string cwd) {
    return Launch{std::move(args), std::move(cwd), env_or_empty(kXdgActivationToken),
                  env_or_empty(kDesktopStartupId)};
}

Result<std::filesystem::path> SingleInstance::private_dir(const std::string& identifier) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::filesystem::path dir(runtime);
        if (dir.is_absolute() && is_private_dir(dir)) return dir;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path base = (tmp && *tmp) ? tmp : "/tmp";
    std::filesystem::path dir = base / (identifier + "-" + std::to_string(getuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(errno_text("cannot create " + dir.string()));
    }
    if (!is_private_dir(dir)) {
        return fail(dir.string() + " is not a private directory of this user");
    }
    return dir;
}

SingleInstance::SingleInstance(std::string identifier, std::filesystem::path dir)
    : identifier_(std::move(identifier)), dir_(std::move(dir)) {}

SingleInstance::~SingleInstance() {
    if (listener_.joinable()) {
        char b = 0;
        [[maybe_unused]] auto n = ::write(wake_pipe_[1], &b, 1);
        listener_.join();
    }
    for (int fd : {listen_fd_, wake_pipe_[0], wake_pipe_[1]})
        if (fd >= 0) ::close(fd);
    if (lock_fd_ >= 0) {
        ::unlink(socket_path_.c_str());
        ::close(lock_fd_);
    }
}

Result<SingleInstance::Outcome> SingleInstance::acquire(const Launch& launch) {
    if (dir_.empty()) {
        auto dir = private_dir(identifier_);
        if (!dir) return fail(dir.error());
        dir_ = *dir;
    }
    socket_path_ = dir_ / (identifier_ + ".sock");
    if (socket_path_.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
        return fail("the single-instance socket path is too long: " + socket_path_.string());
    }
    const auto lock_path = dir_ / (identifier_ + ".lock");
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) return fail(errno_text("cannot open " + lock_path.string()));

    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(lock_fd_);
        lock_fd_ = -1;
        if (err != EWOULDBLOCK) {
            errno = err;
            return fail(errno_text("cannot lock " + lock_path.string()));
        }
        return hand_over(launch);
    }

    // We hold the lock, so any socket file left here belongs to an instance
    // that ended without removing it.
    ::unlink(socket_path_.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return fail(errno_text("cannot create the single-instance socket"));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.native().size() + 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 8) != 0) {
        return fail(errno_text("cannot listen on " + socket_path_.string()));
    }
    if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) return fail(errno_text("cannot create a pipe"));
    return Outcome::First;
}

Result<SingleInstance::Outcome> SingleInstance::hand_over(const Launch& launch) {
    const std::string msg = encode(launch);
    // The running instance may still be between taking the lock and listening.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string last_error;
    while (std::chrono::steady_clock::now() < give_up) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(errno_text("cannot create a socket"));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.native().size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            char ack = 0;
            bool done = write_all(fd, msg.data(), msg.size()) &&
                        read_all(fd, &ack, 1, std::chrono::steady_clock::now() + std::chrono::seconds(5)) &&
                        ack == kAck;
            ::close(fd);
            if (done) return Outcome::HandedOver;
            last_error = "the running instance did not acknowledge";
        } else {
            last_error = errno_text("cannot reach the running instance");
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fail(last_error);
}

void SingleInstance::listen(Handler handler) {
    if (listen_fd_ < 0) return;
    listener_ = std::thread([this, handler = std::move(handler)] { serve(handler); });
}

void SingleInstance::serve(Handler handler) {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;

        // Only our own user's launches may bring us forward.
        ucred cred{};
        socklen_t len = sizeof cred;
        bool same_user = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                         cred.uid == getuid();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::string head(4, '\0');
        std::string body;
        Launch launch;
        bool ok = same_user && read_all(fd, head.data(), 4, deadline);
        std::uint32_t size = ok ? read_u32(head, 0) : 0;
        ok = ok && size <= kMaxMessage;
        if (ok) {
            body.resize(size);
            ok = read_all(fd, body.data(), size, deadline) && decode(body, launch);
        }
        if (ok) write_all(fd, &kAck, 1);
        ::close(fd);
        if (ok) handler(std::move(launch));
    }
}

}  // namespace halyx_desktop::shell
