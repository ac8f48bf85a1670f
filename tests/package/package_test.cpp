// The packages as a person gets them. tests/package/make_packages.sh (the
// CTest fixture "packages") builds the .deb, unpacks it into
// <HALYX_PACKAGE_DIR>/deb-root without installing it, and makes a per-user
// install into <HALYX_PACKAGE_DIR>/user-prefix. Here: the .deb's fields and
// files; the unpacked program on a private desktop, which registers its tray
// and ends with status 0 from the tray's quit; the per-user install's desktop
// entry started through GIO, and a second start through it bringing the first
// forward.
#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "context/context.h"
#include "core/image.h"
#include "status_watcher.h"
#include "support/files.h"
#include "support/process.h"

// Last: Xlib's macros (Status, None, Bool) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halyx_desktop::testing::read_text;
using halyx_desktop::testing::run_command;
using halyx_desktop::testing::TempDir;
using halyx_desktop::testing::TestWatcher;
using halyx_desktop::testing::wait_exit;
using halyx_desktop::testing::wait_until;

namespace {

const std::string kAppId = "app.halyxware.desktop";
const std::vector<int> kIconSizes = {16, 24, 32, 48, 64, 128, 256, 512};
const fs::path kPackages = HALYX_PACKAGE_DIR;

std::string version() { return (*halyx_desktop::context::build_context({}))->identity.version.to_string(); }

fs::path deb_file() {
    for (const auto& entry : fs::directory_iterator(kPackages))
        if (entry.path().extension() == ".deb") return entry.path();
    return {};
}

std::string field(const std::string& name) {
    std::string value = run_command("dpkg-deb -f '" + deb_file().string() + "' " + name);
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

// The "Desktop Entry" group of an entry, key by key, as GLib reads it.
std::map<std::string, std::string> desktop_entry(const fs::path& file) {
    std::map<std::string, std::string> out;
    g_autoptr(GKeyFile) keys = g_key_file_new();
    if (!g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr)) return out;
    gsize n = 0;
    g_auto(GStrv) names = g_key_file_get_keys(keys, "Desktop Entry", &n, nullptr);
    for (gsize i = 0; i < n; ++i) {
        g_autofree gchar* value = g_key_file_get_string(keys, "Desktop Entry", names[i], nullptr);
        out[names[i]] = value ? value : "";
    }
    return out;
}

// The shown main window "Halyx", if any.
std::string main_window() {
    std::string id = run_command("xdotool search --onlyvisible --name '^Halyx$' 2>/dev/null | head -1");
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
}

bool main_window_shown() { return !main_window().empty(); }

// The tray's registered bus name, "org.kde.StatusNotifierItem-<pid>-<n>".
pid_t pid_of_item(const std::string& service) {
    std::smatch m;
    if (!std::regex_match(service, m, std::regex(R"(org\.kde\.StatusNotifierItem-(\d+)-\d+)"))) return -1;
    return static_cast<pid_t>(std::stol(m[1].str()));
}

// Chooses "Quit Halyx (stops notifications)" in the tray menu, as a tray host does.
void quit_from_tray(const std::string& service) {
    const std::string menu =
        run_command("gdbus call --session --dest " + service +
                    " --object-path /MenuBar --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []'");
    std::smatch item;
    ASSERT_TRUE(std::regex_search(menu, item,
                                  std::regex(R"(\((\d+), \{[^}]*'label': <'Quit Halyx \(stops notifications\)'>)")))
        << menu;
    run_command("gdbus call --session --dest " + service +
                " --object-path /MenuBar --method com.canonical.dbusmenu.Event -- " + item[1].str() +
                " clicked '<0>' 0");
}

// Asks the window to close, as a window manager's close button does.
void close_window(const std::string& window_id) {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const Window window = std::stoul(window_id);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XCloseDisplay(display);
}

// The window's class and instance name (WM_CLASS), "class/instance".
std::string window_class(const std::string& window_id) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return "<no display>";
    XClassHint hint{};
    std::string out = "<none>";
    if (XGetClassHint(display, std::stoul(window_id), &hint)) {
        out = std::string(hint.res_class ? hint.res_class : "") + "/" + (hint.res_name ? hint.res_name : "");
        XFree(hint.res_class);
        XFree(hint.res_name);
    }
    XCloseDisplay(display);
    return out;
}

class Packages : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(deb_file().empty()) << "no .deb in " << kPackages << ": run through CTest (fixture packages)";
    }

    // The program's own directories, apart from every other test's.
    std::string environment() const {
        return "XDG_DATA_HOME='" + (home / "data").string() + "' XDG_CONFIG_HOME='" + (home / "config").string() +
               "' ";
    }

    TempDir home;
};

}  // namespace

TEST_F(Packages, DebCarriesTheProgramItsEntryEveryIconAndTheMetadata) {
    EXPECT_EQ(field("Package"), "halyx-desktop");
    EXPECT_EQ(field("Version"), version());
    // What no library links, then what dpkg-shlibdeps found for the libraries.
    const std::string depends = field("Depends");
    for (const char* package : {"glib-networking", "bubblewrap", "xdg-dbus-proxy", "libgtk-3-0",
                                "libwebkit2gtk-4.1-0", "libnotify4", "libdbusmenu-glib4", "libcurl4"})
        EXPECT_TRUE(std::regex_search(depends, std::regex(std::string("(^|, )") + package + "( |,|$)")))
            << package << " in " << depends;
    EXPECT_EQ(field("Recommends"), "notification-daemon");
    EXPECT_NE(field("Description").find("StatusNotifierItem host"), std::string::npos) << field("Description");

    // Exactly these files, owned by root, the program executable.
    std::set<std::string> expected = {
        "./usr/bin/halyx-desktop",
        "./usr/share/applications/" + kAppId + ".desktop",
        "./usr/share/metainfo/" + kAppId + ".metainfo.xml",
        "./usr/share/doc/halyx-desktop/copyright",
        "./usr/share/doc/halyx-desktop/changelog.gz",
    };
    for (int size : kIconSizes)
        expected.insert("./usr/share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) + "/apps/" +
                        kAppId + ".png");
    std::set<std::string> files;
    std::istringstream listing(run_command("dpkg-deb -c '" + deb_file().string() + "'"));
    for (std::string line; std::getline(listing, line);) {
        if (line.empty() || line[0] == 'd') continue;
        const std::string path = line.substr(line.rfind(' ') + 1);
        files.insert(path);
        EXPECT_NE(line.find(" root/root "), std::string::npos) << line;
        EXPECT_EQ(line.substr(0, 10), path == "./usr/bin/halyx-desktop" ? "-rwxr-xr-x" : "-rw-r--r--") << line;
    }
    EXPECT_EQ(files, expected);

    // Each icon at its size; the largest is the application icon itself.
    const fs::path usr = kPackages / "deb-root" / "usr";
    for (int size : kIconSizes) {
        const std::string bytes = read_text(usr / "share/icons/hicolor" /
                                            (std::to_string(size) + "x" + std::to_string(size)) / "apps" /
                                            (kAppId + ".png"));
        auto image = halyx_desktop::decode_png({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        ASSERT_TRUE(image) << size << ": " << image.error();
        EXPECT_EQ(image->width, static_cast<std::uint32_t>(size));
        EXPECT_EQ(image->height, static_cast<std::uint32_t>(size));
        if (size == 512) {
            EXPECT_EQ(bytes, read_text(fs::path(HALYX_SOURCE_DIR) / "icons/icon.png"));
        }
    }

    const auto entry = desktop_entry(usr / "share/applications" / (kAppId + ".desktop"));
    EXPECT_EQ(entry.at("Name"), "Halyx");
    EXPECT_EQ(entry.at("Exec"), "/usr/bin/halyx-desktop");
    EXPECT_EQ(entry.at("Icon"), kAppId);
    EXPECT_EQ(entry.at("StartupWMClass"), kAppId);
    EXPECT_EQ(entry.at("StartupNotify"), "true");

    // This build is for the placeholder origin: no address in the metadata.
    const std::string metainfo = read_text(usr / "share/metainfo" / (kAppId + ".metainfo.xml"));
    EXPECT_NE(metainfo.find("<release version=\"" + version() + "\""), std::string::npos) << metainfo;
    EXPECT_NE(metainfo.find("<launchable type=\"desktop-id\">" + kAppId + ".desktop</launchable>"), std::string::npos);
    EXPECT_EQ(metainfo.find("<url"), std::string::npos) << metainfo;
}

TEST_F(Packages, UnpackedProgramRegistersItsTrayAndEndsWithZeroFromItsQuit) {
    TestWatcher watcher;
    auto program = halyx_desktop::testing::spawn(
        {(kPackages / "deb-root/usr/bin/halyx-desktop").string()},
        {{"XDG_DATA_HOME", (home / "data").string()}, {"XDG_CONFIG_HOME", (home / "config").string()}});
    ASSERT_TRUE(wait_until([&] { return !watcher.registrations().empty(); }, 60s))
        << halyx_desktop::testing::read_all(program.err);
    const std::string service = watcher.registrations()[0];
    EXPECT_EQ(pid_of_item(service), program.pid) << service;
    // The desktop matches the window to the entry by its class: StartupWMClass.
    ASSERT_TRUE(wait_until(main_window_shown, 30s));
    EXPECT_EQ(window_class(main_window()), kAppId + "/" + kAppId);

    quit_from_tray(service);
    EXPECT_EQ(wait_exit(program.pid, 30s), 0);
    EXPECT_EQ(watcher.registrations().size(), 1u);
}

TEST_F(Packages, EntryStartsTheProgramThroughGioAndASecondStartBringsItForward) {
    // Programs that GIO starts end up as this process's children once gio
    // has ended, so their exit status can be read here.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const fs::path prefix = kPackages / "user-prefix";
    const fs::path entry = prefix / "share/applications" / (kAppId + ".desktop");
    EXPECT_EQ(desktop_entry(entry).at("Exec"), (prefix / "bin/halyx-desktop").string());

    TestWatcher watcher;
    // The program must not hold gio's output open: its status is the answer.
    const std::string launch = environment() + "gio launch '" + entry.string() + "' >/dev/null 2>&1; echo $?";
    EXPECT_EQ(run_command(launch), "0\n");
    ASSERT_TRUE(wait_until([&] { return !watcher.registrations().empty(); }, 60s));
    const std::string service = watcher.registrations()[0];
    const pid_t first = pid_of_item(service);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(first) + "/exe"), prefix / "bin/halyx-desktop");
    ASSERT_TRUE(wait_until(main_window_shown, 30s));

    // Closed, the window only hides.
    close_window(main_window());
    ASSERT_TRUE(wait_until([] { return !main_window_shown(); }, 10s));

    // The second start hands over, ends with 0 and makes no tray of its own;
    // the first shows its window again.
    EXPECT_EQ(run_command(launch), "0\n");
    std::optional<int> second_status;
    EXPECT_TRUE(wait_until([&] {
        int status = 0;
        const pid_t ended = waitpid(-1, &status, WNOHANG);
        if (ended > 0 && ended != first) second_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return second_status.has_value();
    }, 30s));
    EXPECT_EQ(second_status, 0);
    EXPECT_TRUE(wait_until(main_window_shown, 10s));
    EXPECT_EQ(watcher.registrations().size(), 1u);

    quit_from_tray(service);
    EXPECT_EQ(wait_exit(first, 30s), 0);
}
