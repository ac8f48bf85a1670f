// Set-up in the real binary: its files, and the failures that end start-up,
// which also show on the desktop where a notification server answers.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include "support/files.h"
#include "support/process.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/embedded.h"
#include "dunst_history.h"
#include "onboarding/history.h"
#include "preferences/store.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace halyx_desktop;
using namespace std::chrono_literals;
using halyx_desktop::testing::dunst_history;
using halyx_desktop::testing::read_all;
using halyx_desktop::testing::read_line;
using halyx_desktop::testing::wait_exit;

namespace {

using halyx_desktop::testing::read_text;
using halyx_desktop::testing::TempDir;
using halyx_desktop::testing::write_text;

const std::string kReport = "Failed to setup app: error encountered during setup hook: ";

// A session bus of the test's own, without a notification server and
// without any service the bus could start on demand.
class PrivateBus {
public:
    explicit PrivateBus(const fs::path& dir) {
        const auto config = dir / "bus.conf";
        std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << dir.string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>";
        daemon_ = halyx_desktop::testing::spawn(
            {"/usr/bin/dbus-daemon", "--nofork", "--print-address", "--config-file=" + config.string()});
        address = read_line(daemon_.out);
    }
    ~PrivateBus() {
        if (silent_) g_object_unref(silent_);
        kill(daemon_.pid, SIGTERM);
        wait_exit(daemon_.pid, 10s);
    }

    // Takes the notification server's name and never answers a call: the
    // calls wait in a main context that nothing runs.
    bool add_silent_notification_server() {
        silent_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!silent_) return false;
        static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.Notifications'>"
            "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
            "<method name='Notify'><arg type='s'/><arg type='u'/><arg type='s'/><arg type='s'/><arg type='s'/>"
            "<arg type='as'/><arg type='a{sv}'/><arg type='i'/><arg type='u' direction='out'/></method>"
            "</interface></node>",
            nullptr);
        static const GDBusInterfaceVTable never_answers{
            [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
               GDBusMethodInvocation*, gpointer) {},
            nullptr, nullptr, {}};
        GMainContext* idle = g_main_context_new();
        g_main_context_push_thread_default(idle);
        const guint registered = g_dbus_connection_register_object(
            silent_, "/org/freedesktop/Notifications", node->interfaces[0], &never_answers, nullptr, nullptr, nullptr);
        g_main_context_pop_thread_default(idle);
        g_main_context_unref(idle);
        GVariant* owned = g_dbus_connection_call_sync(
            silent_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!owned) return false;
        guint32 answer = 0;
        g_variant_get(owned, "(u)", &answer);
        g_variant_unref(owned);
        return registered != 0 && answer == 1;
    }

    std::string address;

private:
    halyx_desktop::testing::Child daemon_;
    GDBusConnection* silent_ = nullptr;
};

class SetupProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // A short path: the single-instance socket's path has room for 107 bytes.
        std::string pattern = (fs::temp_directory_path() / "halyx-setup-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home = pattern;
        fs::create_directories(home / "runtime");
        fs::permissions(home / "runtime", fs::perms::owner_all);
        data = home / "data" / "app.halyxware.desktop";
    }
    void TearDown() override { fs::remove_all(home); }

    // The binary with its own data, config and runtime directories.
    halyx_desktop::testing::Child start(const std::string& binary,
                                        std::map<std::string, std::string> env = {}) {
        env.insert({{"XDG_DATA_HOME", (home / "data").string()},
                    {"XDG_CONFIG_HOME", (home / "config").string()},
                    {"XDG_RUNTIME_DIR", (home / "runtime").string()}});
        return halyx_desktop::testing::spawn({binary}, env);
    }

    fs::path home;
    fs::path data;
};

}  // namespace

TEST_F(SetupProcess, BadOriginBuildEndsWith101BeforeTouchingFiles) {
    auto child = start(HALYX_BAD_ORIGIN_BINARY);
    EXPECT_EQ(wait_exit(child.pid, 60s), 101);
    EXPECT_EQ(read_all(child.err),
              kReport + "HALYX_DESKTOP_URL must be an HTTPS origin (debug builds also allow HTTP localhost)\n");
    // None of the application's files: only the single-instance lock, which
    // the launch takes before anything else, and which says nothing once
    // the program has ended.
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data, ec)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"instance.lock"});
    EXPECT_EQ(read_text(data / "instance.lock"), "");
}

TEST_F(SetupProcess, BadStoredFilesEndWith101AndStayUntouched) {
    struct Case {
        const char* file;
        std::string content;
    };
    const Case cases[] = {
        {"preferences.json", R"({"u1":{"zoom":7}})"},
        {"preferences.json", R"({"u1":{}} trailing)"},
        {"preferences.json", "{\"u1\":{\"zoom\":1,\"zoom\":1}}"},
        {"preferences.json", "{\"\xFF\":{}}"},
        {"preferences.json", R"({"u1":{"quietStart":4294967296}})"},
        {"onboarding.json", "[]"},
    };
    for (const auto& c : cases) {
        fs::remove_all(data);
        fs::create_directories(data);
        const auto file = data / c.file;
        write_text(file, c.content);
        // The reader's own text, as the application must report it.
        const std::string text = std::string(c.file) == "preferences.json"
                                     ? preferences::load_preferences(file).error()
                                     : onboarding::load_history(file).error();

        const auto before = dunst_history();
        auto child = start(HALYX_BINARY);
        EXPECT_EQ(wait_exit(child.pid, 60s), 101) << c.content;
        // The detail names the file.
        EXPECT_EQ(read_all(child.err), kReport + file.string() + ": " + text + "\n") << c.content;
        EXPECT_EQ(read_text(file), c.content);
        // The same detail on the desktop, once.
        auto after = dunst_history();
        ASSERT_EQ(after.size(), before.size() + 1) << c.content;
        EXPECT_EQ(after.front().first, "Halyx could not start");
        // Bytes that are not UTF-8 show as replacement characters.
        gchar* valid = g_utf8_make_valid((file.string() + ": " + text).c_str(), -1);
        EXPECT_EQ(after.front().second, valid) << c.content;
        g_free(valid);
    }
}

// Without a notification server, or with one that never answers, the failed
// start still ends at once: nothing waits for the bus's 25-second limit.
TEST_F(SetupProcess, FailedStartWithoutNotificationServerIsPrompt) {
    for (const bool silent_server : {false, true}) {
        fs::remove_all(data);
        fs::create_directories(data);
        write_text(data / "preferences.json", "{");
        // A short path: a socket's path has at most 107 bytes.
        TempDir bus_dir;
        PrivateBus bus(bus_dir.path());
        ASSERT_FALSE(bus.address.empty());
        if (silent_server) {
            ASSERT_TRUE(bus.add_silent_notification_server());
        }

        const auto began = std::chrono::steady_clock::now();
        auto child = start(HALYX_BINARY, {{"DBUS_SESSION_BUS_ADDRESS", bus.address}});
        EXPECT_EQ(wait_exit(child.pid, 60s), 101) << silent_server;
        EXPECT_LT(std::chrono::steady_clock::now() - began, 15s) << silent_server;
        const auto report = read_all(child.err);
        EXPECT_EQ(report.rfind(kReport + (data / "preferences.json").string() + ": ", 0), 0u) << report;
        EXPECT_EQ(read_text(data / "preferences.json"), "{");
    }
}

TEST_F(SetupProcess, FreshDataDirectoryGetsItsFiles) {
    auto child = start(HALYX_BINARY);
    const auto icon = data / "notification-icon.png";
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(icon) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(icon)) << read_all(child.err);
    // Set-up went on past its files: the process keeps running.
    EXPECT_EQ(wait_exit(child.pid, 2s), std::nullopt);
    auto embedded = embedded_icon_png();
    EXPECT_EQ(read_text(icon), std::string(reinterpret_cast<const char*>(embedded.data()), embedded.size()));
    EXPECT_FALSE(fs::exists(data / "preferences.json"));
    EXPECT_FALSE(fs::exists(data / "onboarding.json"));
    kill(child.pid, SIGTERM);
    EXPECT_EQ(wait_exit(child.pid, 10s), 128 + SIGTERM);
}
