#include "shell/gtk/web_context.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "context/context.h"
#include "shell/child_process.h"
#include "shell/gtk/dev_trust.h"
#include "shell/gtk/gtk_windows.h"
#include "shell/gtk/page_rule.h"

namespace halyx_desktop::shell::gtk {

namespace {

namespace fs = std::filesystem;

constexpr const char* kWebKitDir = "webkit";
constexpr const char* kCookieFile = "cookies.sqlite";
// WebKit starts each sandboxed web process through these two programs, at
// these paths; with either missing no web process could start at all.
constexpr const char* kSandboxPrograms[] = {"/usr/bin/bwrap", "/usr/bin/xdg-dbus-proxy"};

std::optional<fs::path> cache_home() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') return fs::path(cache);
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".cache";
    return std::nullopt;
}

// Creates the directory and its parents; the directory itself is the
// user's alone, whatever it was before.
bool make_private_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return !ec && ::chmod(dir.c_str(), 0700) == 0;
}

// SQLite keeps the mode of an existing database for it and its journals.
bool make_private_file(const fs::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return ok;
}

// The website data, cookies included, lives apart from the web context: the
// cookie store works on it alone (through WebKit's network process), and
// making a web context brings up WebKit's renderer with EGL and the GL stack.
WebKitWebsiteDataManager* make_data_manager(App& app) {
    auto data = app.app_data_dir();
    auto cache = cache_home();
    if (data && cache) {
        const fs::path data_dir = *data / kWebKitDir;
        const fs::path cache_dir = *cache / app.context().config.identifier / kWebKitDir;
        const fs::path cookies = data_dir / kCookieFile;
        if (make_private_dir(data_dir) && make_private_dir(cache_dir) && make_private_file(cookies)) {
            WebKitWebsiteDataManager* manager =
                webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                                cache_dir.c_str(), nullptr);
            webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                         cookies.c_str(),
                                                         WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
            return manager;
        }
    }
    return webkit_website_data_manager_new_ephemeral();
}

WebKitWebContext* make_context(App& app) {
    return webkit_web_context_new_with_website_data_manager(website_data(app));
}

// The namespaces WebKit has bubblewrap make for its web processes and their
// D-Bus proxy (with /proc and /dev of their own), around a command that does
// nothing. Not as root, bubblewrap makes a user namespace for them too. The
// command is the new pid namespace's first process, which bubblewrap waits
// for: with an init process of its own between them, bubblewrap ends before
// that init, which is left to whichever process reaps orphans. The command
// goes by its full path (coreutils' own, which merged /usr keeps), never
// through the caller's PATH: a launcher that sets its own must not turn the
// sandbox off.
constexpr const char* kProbe[] = {"/usr/bin/bwrap", "--die-with-parent", "--as-pid-1", "--unshare-pid",
                                  "--unshare-uts", "--unshare-ipc", "--unshare-net", "--ro-bind", "/", "/",
                                  "--proc", "/proc", "--dev", "/dev", "/bin/true"};
constexpr auto kProbeLimit = std::chrono::seconds(5);

// Why bubblewrap cannot make here what WebKit asks of it (a kernel or a
// security policy that refuses unprivileged user namespaces, a container that
// forbids namespaces), in its own words; empty when it can. Runs it once,
// given at most kProbeLimit, after which it is killed.
std::string bubblewrap_refusal() {
    const ChildEnd end = run_to_end({std::begin(kProbe), std::end(kProbe)}, std::nullopt, kProbeLimit, 4096);
    switch (end.how) {
        case ChildEnd::How::NotStarted:
            return std::string("cannot start it: ") + std::strerror(end.code);
        case ChildEnd::How::TimedOut:
            return "it did not finish within " + std::to_string(kProbeLimit.count()) + " seconds";
        case ChildEnd::How::Exited:
            if (end.code == 0) return {};
            break;
        default:
            break;
    }
    // Its first line says why.
    const std::string said = end.output.substr(0, end.output.find('\n'));
    if (!said.empty()) return said;
    if (end.how == ChildEnd::How::Signalled) return "it ended with signal " + std::to_string(end.code);
    if (end.how == ChildEnd::How::Exited) return "it ended with status " + std::to_string(end.code);
    return "it could not be waited for";
}

void say(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

void run_unconfined(const std::string& why) { say("Web pages run without their sandbox: " + why); }

// Why bubblewrap could not bind the file into a web process, or empty when it
// can. WebKit binds it only where it exists, but any other failure to reach
// it (a folder on the way that is a file, or closed to the user) stops
// bubblewrap.
std::string unreachable(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) return {};
    const int error = errno;
    return error == ENOENT ? std::string() : file + " cannot be reached (" + std::strerror(error) + ")";
}

// Why the existing file cannot be read as a display authority, or empty when
// it can (or is missing). Only a regular file serves: the X libraries open it
// blocking and read it to its end, so a pipe nobody writes holds them for good
// and a device such as /dev/zero never ends. Nothing else is opened at all; a
// regular file is opened rather than asked of access() (what the X libraries
// do), never waiting, and checked again as opened, in case it was replaced.
std::string unreadable(const std::string& file) {
    const auto cannot_read = [&](const char* why) { return file + " cannot be read (" + why + ")"; };
    // The last call's failure; a file gone meanwhile counts as missing.
    const auto failed = [&] {
        const int error = errno;
        return error == ENOENT ? std::string() : cannot_read(std::strerror(error));
    };
    constexpr const char* kNotRegular = "it is not a regular file";
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return failed();
    if (!S_ISREG(st.st_mode)) return cannot_read(kNotRegular);
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return failed();
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular ? std::string() : cannot_read(kNotRegular);
}

// Why WebKit's sandbox cannot keep its files in dir, or empty when it can: an
// absolute path to a directory this process can write and, where `own` asks
// for it, the user's own (as a runtime directory must be).
std::string dir_fault(const std::string& dir, bool own) {
    if (dir.empty() || dir[0] != '/') return "\"" + dir + "\" is not an absolute path";
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        const int error = errno;
        return dir + " cannot be reached (" + std::strerror(error) + ")";
    }
    if (!S_ISDIR(st.st_mode)) return dir + " is not a directory";
    if (own && st.st_uid != ::getuid()) return dir + " belongs to another user";
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        const int error = errno;
        return dir + " cannot be written (" + std::strerror(error) + ")";
    }
    return {};
}

// The Wayland display's name as given (WAYLAND_DISPLAY, else "wayland-0"):
// a name in the runtime directory or, as libwayland also takes it, the
// socket's absolute path.
std::string wayland_name() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    return name && *name ? name : "wayland-0";
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The Wayland display's name relative to dir, where its socket lies in dir or
// below it, or nothing. WebKit binds the display into each web process by
// the runtime directory joined with the name, so only such a name reaches it
// there. An absolute path is taken for the folder that is the same directory
// as dir (not only one spelt the same) and checked to name the same socket
// from dir, whatever links or ".." it goes through.
std::optional<std::string> wayland_name_in(const std::string& dir) {
    const std::string name = wayland_name();
    struct stat socket {};
    if (name[0] != '/') {
        if (::stat((dir + "/" + name).c_str(), &socket) == 0 && S_ISSOCK(socket.st_mode)) return name;
        return std::nullopt;
    }
    struct stat home {};
    if (::stat(name.c_str(), &socket) != 0 || !S_ISSOCK(socket.st_mode) || ::stat(dir.c_str(), &home) != 0)
        return std::nullopt;
    const fs::path path = fs::path(name).lexically_normal();
    for (fs::path folder = path.parent_path(); folder.has_relative_path(); folder = folder.parent_path()) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0 || !same_file(st, home)) continue;
        const std::string relative = path.lexically_relative(folder).string();
        struct stat found {};
        if (::stat((dir + "/" + relative).c_str(), &found) == 0 && same_file(found, socket)) return relative;
        return std::nullopt;
    }
    return std::nullopt;
}

// Whether the Wayland display is a socket in dir, where GTK and the web
// processes find it.
bool holds_wayland_display(const std::string& dir) { return wayland_name_in(dir).has_value(); }

// Why the Wayland display cannot reach the web processes, or empty when it
// can (or is no socket at all, so that GTK does not use it): a socket named
// by a path outside the runtime directory, which WebKit never binds.
std::string wayland_display_fault(const std::string& runtime) {
    const std::string name = wayland_name();
    struct stat st {};
    if (name[0] != '/' || ::stat(name.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || wayland_name_in(runtime))
        return {};
    return "the Wayland display " + name + " is not in the runtime directory " + runtime;
}

// The display authority WebKit binds into each web process: XAUTHORITY's
// file, or the one in the home directory.
std::string display_authority() {
    if (const char* named = std::getenv("XAUTHORITY")) return named;
    return (fs::path(g_get_home_dir()) / ".Xauthority").string();
}

// Page content runs confined (bubblewrap, seccomp, its own namespaces), as a
// browser runs it, so that a flaw in the engine reached from a page does not
// run with all of the user's rights. Must come before the first web process.
// WebKit ends the program when a web process or its D-Bus proxy cannot be
// started in the sandbox, so it is turned on only where both programs are
// present, the runtime directory can be written, the Wayland display (if any)
// is in it, the display authority can be reached, and bubblewrap can make its
// namespaces.
void enable_sandbox(WebKitWebContext* context) {
    for (const char* program : kSandboxPrograms) {
        if (::access(program, X_OK) != 0) return run_unconfined(std::string(program) + " is missing");
    }
    if (const std::string fault = dir_fault(g_get_user_runtime_dir(), false); !fault.empty())
        return run_unconfined("the runtime directory " + fault);
    if (const std::string fault = wayland_display_fault(g_get_user_runtime_dir()); !fault.empty())
        return run_unconfined(fault);
    if (const std::string fault = unreachable(display_authority()); !fault.empty())
        return run_unconfined("the display authority " + fault);
    if (const std::string refusal = bubblewrap_refusal(); !refusal.empty())
        return run_unconfined("bubblewrap cannot make its namespaces here (" + refusal + ")");
    webkit_web_context_set_sandbox_enabled(context, TRUE);
}

}  // namespace

namespace {
// Main thread only.
WebKitWebsiteDataManager* made_data = nullptr;
WebKitWebContext* made_context = nullptr;
}  // namespace

WebKitWebsiteDataManager* website_data(App& app) {
    if (!made_data) made_data = make_data_manager(app);
    return made_data;
}

WebKitWebContext* web_context(App& app) {
    if (!made_context) {
        made_context = make_context(app);
        enable_sandbox(made_context);
        allow_development_certificates(made_context);
        register_local_page_scheme(made_context);
        watch_downloads(made_context);
    }
    return made_context;
}

std::string runtime_dir_fault(const std::string& dir) { return dir_fault(dir, true); }

void forget_unusable_runtime_paths() {
    if (const char* named = std::getenv("XDG_RUNTIME_DIR"); named && *named) {
        const std::string runtime = named;
        if (const std::string fault = runtime_dir_fault(runtime); !fault.empty() && !holds_wayland_display(runtime)) {
            // GLib's own choice where none is set, made before GLib is first
            // asked. Named rather than left unset: GTK starts on Wayland only
            // with the variable set.
            const std::string cache = g_get_user_cache_dir();
            ::mkdir(cache.c_str(), 0700);
            if (runtime_dir_fault(cache).empty()) {
                ::setenv("XDG_RUNTIME_DIR", cache.c_str(), 1);
                say("XDG_RUNTIME_DIR is not used: " + fault + "; runtime files go to " + cache);
            }
        }
    }
    // A display named by its socket's path in the runtime directory is named
    // relative to it: GTK reaches it the same, and so does WebKit's sandbox.
    // libwayland needs XDG_RUNTIME_DIR for a relative name; without it, or
    // with the socket elsewhere, the name stays and the pages run unconfined.
    if (const char* display = std::getenv("WAYLAND_DISPLAY"); display && display[0] == '/') {
        if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
            if (const auto name = wayland_name_in(runtime)) ::setenv("WAYLAND_DISPLAY", name->c_str(), 1);
        }
    }
    // The X libraries read no authority from a file they cannot open, and a
    // display that asks for one refuses them; one that is no regular file
    // gives them none either, or holds them.
    if (const char* named = std::getenv("XAUTHORITY"); named && *named) {
        std::string fault = unreachable(named);
        if (fault.empty()) fault = unreadable(named);
        if (!fault.empty()) {
            ::unsetenv("XAUTHORITY");
            say("XAUTHORITY is not used: " + fault);
        }
    }
}

std::string display_tried() {
    // GDK tries the backends GDK_BACKEND lets it, Wayland before X11.
    const char* backends = std::getenv("GDK_BACKEND");
    const auto allowed = [&](std::string_view backend) {
        if (!backends || !*backends) return true;
        std::string_view list(backends);
        while (!list.empty()) {
            const auto comma = list.find(',');
            const std::string_view item = list.substr(0, comma);
            if (item == "*" || item == backend) return true;
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        }
        return false;
    };
    std::string tried;
    if (allowed("wayland")) {
        const std::string name = wayland_name();
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        tried = "Wayland: ";
        if (name[0] != '/' && !(runtime && *runtime)) {
            tried += "XDG_RUNTIME_DIR is not set";
        } else {
            const std::string socket = name[0] == '/' ? name : std::string(runtime) + "/" + name;
            struct stat st {};
            if (::stat(socket.c_str(), &st) != 0) {
                const int error = errno;
                tried += socket + " cannot be reached (" + std::strerror(error) + ")";
            } else if (!S_ISSOCK(st.st_mode)) {
                tried += socket + " is not a socket";
            } else {
                tried += "the socket " + socket;
                // GTK asks for it even where the display is named by its path.
                if (!(runtime && *runtime)) tried += ", with XDG_RUNTIME_DIR not set";
            }
        }
    }
    if (allowed("x11")) {
        if (!tried.empty()) tried += "; ";
        tried += "X11: ";
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) {
            tried += "DISPLAY is not set";
        } else {
            const std::string authority = display_authority();
            tried += "the display " + std::string(display) + " with the authority file " + authority;
            std::string fault = unreachable(authority);
            if (fault.empty()) fault = unreadable(authority);
            struct stat st {};
            // The fault begins with the file's name.
            if (!fault.empty())
                tried += ", which " + fault.substr(authority.size() + 1);
            else if (::stat(authority.c_str(), &st) != 0)
                tried += ", which does not exist";
        }
    }
    if (tried.empty()) tried = "GDK_BACKEND=" + std::string(backends) + " names no Wayland or X11";
    return tried;
}

void forget_missing_accessibility_bus() {
    const char* address = std::getenv("AT_SPI_BUS_ADDRESS");
    if (!address) return;
    const std::string_view value(address);
    constexpr std::string_view kUnixPath = "unix:path=";
    if (value.substr(0, kUnixPath.size()) != kUnixPath) return;
    const std::string path(value.substr(kUnixPath.size(), value.find(',') - kUnixPath.size()));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) ::unsetenv("AT_SPI_BUS_ADDRESS");
}

void release_web_context() {
    if (made_context) g_object_unref(made_context);
    made_context = nullptr;
    if (made_data) g_object_unref(made_data);
    made_data = nullptr;
}

}  // namespace halyx_desktop::shell::gtk
