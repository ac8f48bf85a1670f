#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/atomic_file.h"
#include "shell/data_dir.h"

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

// The name of the instance of a data directory: one per data directory, so
// that the instances of two data directories can share a runtime directory.
// FNV-1a of the path, which stays the same from one build to the next.
std::string instance_name(const std::string& identifier, const std::filesystem::path& data_dir) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : data_dir.native()) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    // Eight hex digits keep the path short: a socket's path has room for 107 bytes.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08llx", static_cast<unsigned long long>(hash >> 32 ^ (hash & 0xffffffffu)));
    return identifier + "-" + hex;
}

// The runtime directory the login manager keeps for the user, which is the
// same whatever a launch's environment says.
std::optional<std::filesystem::path> login_runtime_dir() {
    std::filesystem::path usual = "/run/user/" + std::to_string(getuid());
    if (is_private_dir(usual)) return usual;
    return std::nullopt;
}

// The runtime directory, when it is private to this user: XDG_RUNTIME_DIR,
// or where none is set, the login manager's.
std::optional<std::filesystem::path> private_runtime_dir() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::filesystem::path dir(runtime);
        if (dir.is_absolute() && is_private_dir(dir)) return dir;
    }
    return login_runtime_dir();
}

std::filesystem::path temporary_dir() {
    const char* tmp = std::getenv("TMPDIR");
    auto dir = (tmp && *tmp && tmp[0] == '/') ? std::filesystem::path(tmp).lexically_normal()
                                              : std::filesystem::path("/tmp");
    return dir.has_filename() ? dir : dir.parent_path();
}

// The directories make_socket_dir makes in the temporary directory, by name:
// the identifier, a dash and mkdtemp's six letters or digits.
bool made_socket_dir_name(const std::string& identifier, const std::string& name) {
    if (name.size() != identifier.size() + 7 || name.compare(0, identifier.size(), identifier) != 0 ||
        name[identifier.size()] != '-')
        return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(identifier.size()) + 1, name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Whether flock's error says the file system takes no locks at all (NFS
// without its lock service, some FUSE file systems), rather than that the
// lock is held.
bool locks_refused(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS; }

// Opens a lock file of this user's, made when missing; never through a link.
Result<int> open_lock_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(errno_text("cannot open " + path.string()));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) {
        ::close(fd);
        return fail(path.string() + " is not a file of this user");
    }
    return fd;
}

// Whether the program listening on the connected socket runs as this user.
bool listener_is_this_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

// The socket path the running instance wrote into the lock file; empty while
// it has not written one.
std::filesystem::path recorded_socket(int lock_fd) {
    char buf[sizeof(sockaddr_un{}.sun_path)];
    ssize_t n = ::pread(lock_fd, buf, sizeof buf, 0);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
    const std::string text(buf, static_cast<std::size_t>(n));
    if (text.find('\0') != std::string::npos) return {};
    const std::filesystem::path path(text);
    return path.is_absolute() ? path : std::filesystem::path();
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

// Without a private runtime directory, the socket's: a directory of a new
// name, which nobody can have made first; later launches find the socket
// through the lock file, not by this name.
Result<std::filesystem::path> make_socket_dir(const std::string& identifier) {
    std::string pattern = (temporary_dir() / (identifier + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return fail(errno_text("cannot create a directory in " + temporary_dir().string()));
    }
    return std::filesystem::path(pattern);
}

}  // namespace

Launch Launch::from_environment(std::vector<std::string> args, std::string cwd) {
    return Launch{std::move(args), std::move(cwd), env_or_empty(kXdgActivationToken),
                  env_or_empty(kDesktopStartupId)};
}

SingleInstance::SingleInstance(std::string identifier, std::filesystem::path data_dir,
                               std::filesystem::path socket_dir)
    : identifier_(std::move(identifier)), data_dir_(std::move(data_dir)), socket_dir_(std::move(socket_dir)) {}

SingleInstance::~SingleInstance() {
    if (listener_.joinable()) {
        char b = 0;
        [[maybe_unused]] auto n = ::write(wake_pipe_[1], &b, 1);
        listener_.join();
    }
    for (int fd : {listen_fd_, wake_pipe_[0], wake_pipe_[1]})
        if (fd >= 0) ::close(fd);
    if (lock_fd_ >= 0) {
        // Nobody is to look for us there any more.
        [[maybe_unused]] int cleared = ::ftruncate(lock_fd_, 0);
        if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
        if (made_socket_dir_) ::rmdir(socket_dir_.c_str());
        ::close(lock_fd_);
    }
}

// The lock for a data directory whose file system takes none, named per data
// directory as the socket is: in the login manager's runtime directory, or
// else in /tmp. Not where XDG_RUNTIME_DIR or TMPDIR say, which may differ
// from one launch to the next: every launch on this machine must agree on it.
std::filesystem::path SingleInstance::machine_lock_path() const {
    const auto dir = login_runtime_dir().value_or("/tmp");
    return dir / (instance_name(identifier_, data_dir_) + ".lock");
}

// A socket directory an ended instance made (make_socket_dir): its socket and
// the directory go, where they are this user's and nothing else is in it.
void SingleInstance::remove_ended_socket_dir(const std::filesystem::path& socket) const {
    const auto dir = socket.parent_path();
    if (dir.parent_path() != temporary_dir() || !made_socket_dir_name(identifier_, dir.filename().string()) ||
        !is_private_dir(dir))
        return;
    struct stat st {};
    if (::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == getuid()) ::unlink(socket.c_str());
    ::rmdir(dir.c_str());
}

Result<SingleInstance::Outcome> SingleInstance::acquire(const Launch& launch) {
    // The lock lives in the data directory, which every launch of the user
    // agrees on; the runtime directory, where the socket goes, may differ
    // from one launch to the next (one left over after su, or none).
    if (data_dir_.empty()) {
        auto dir = user_data_dir(identifier_);
        if (!dir) return fail(dir.error());
        data_dir_ = *dir;
    }
    if (Status st = atomic_file::create_private_directories(data_dir_); !st) {
        return fail("cannot create " + data_dir_.string() + ": " + st.error());
    }
    auto lock_path = data_dir_ / kLockName;
    auto opened = open_lock_file(lock_path);
    if (!opened) return fail(opened.error());
    int fd = *opened;
    int locked = ::flock(fd, LOCK_EX | LOCK_NB);
    if (locked != 0 && locks_refused(errno)) {
        // A home on NFS without its lock service, for one: the machine's
        // lock stands in, so that still one program runs per data directory.
        const std::string refused = std::strerror(errno);
        ::close(fd);
        const auto machine = machine_lock_path();
        std::fprintf(stderr, "The single-instance lock is kept in %s: %s cannot be locked (%s)\n",
                     machine.c_str(), lock_path.c_str(), refused.c_str());
        std::fflush(stderr);
        lock_path = machine;
        opened = open_lock_file(lock_path);
        if (!opened) return fail(opened.error());
        fd = *opened;
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    }
    if (locked != 0) {
        const int err = errno;
        if (err != EWOULDBLOCK) {
            ::close(fd);
            errno = err;
            return fail(errno_text("cannot lock " + lock_path.string()));
        }
        auto outcome = hand_over(launch, fd);
        ::close(fd);
        return outcome;
    }
    lock_fd_ = fd;

    // We hold the lock: whatever the file says is an ended instance's, and
    // any socket file left at our place belongs to one that ended without
    // removing it.
    if (const auto ended = recorded_socket(lock_fd_); !ended.empty()) remove_ended_socket_dir(ended);
    if (::ftruncate(lock_fd_, 0) != 0) return fail(errno_text("cannot write " + lock_path.string()));
    if (socket_dir_.empty()) {
        if (auto runtime = private_runtime_dir()) {
            socket_dir_ = *runtime;
        } else {
            auto dir = make_socket_dir(identifier_);
            if (!dir) return fail(dir.error());
            socket_dir_ = *dir;
            made_socket_dir_ = true;
        }
    }
    socket_path_ = socket_dir_ / (instance_name(identifier_, data_dir_) + ".sock");
    if (socket_path_.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
        return fail("the single-instance socket path is too long: " + socket_path_.string());
    }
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
    // Only now that it answers does the socket's path go into the lock file,
    // where later launches read it.
    const std::string& where = socket_path_.native();
    if (::pwrite(lock_fd_, where.data(), where.size(), 0) != static_cast<ssize_t>(where.size())) {
        return fail(errno_text("cannot write " + lock_path.string()));
    }
    return Outcome::First;
}

Result<SingleInstance::Outcome> SingleInstance::hand_over(const Launch& launch, int lock_fd) {
    const std::string msg = encode(launch);
    // The running instance may still be between taking the lock and writing
    // where it listens.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string last_error = "the running instance does not say where it listens";
    while (std::chrono::steady_clock::now() < give_up) {
        socket_path_ = recorded_socket(lock_fd);
        if (socket_path_.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // The launch goes to the user's own instance only: to a socket of
        // this user, and, once connected, to a listener of this user, should
        // another user's socket have taken the place in between.
        struct stat st {};
        const bool is_socket = ::lstat(socket_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
        if (is_socket && st.st_uid != getuid()) {
            last_error = socket_path_.string() + " is not this user's socket";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(errno_text("cannot create a socket"));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.native().size() + 1);
        if (!is_socket) {
            last_error = "cannot reach the running instance: " + socket_path_.string() + " is no socket";
        } else if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            last_error = errno_text("cannot reach the running instance");
        } else if (!listener_is_this_user(fd)) {
            last_error = socket_path_.string() + " is not this user's socket";
        } else {
            char ack = 0;
            bool done = write_all(fd, msg.data(), msg.size()) &&
                        read_all(fd, &ack, 1, std::chrono::steady_clock::now() + std::chrono::seconds(5)) &&
                        ack == kAck;
            if (done) {
                ::close(fd);
                return Outcome::HandedOver;
            }
            last_error = "the running instance did not acknowledge";
        }
        ::close(fd);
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
