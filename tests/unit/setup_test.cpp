/*
 * Tests for start-up. parse_service_origin accepts only bare HTTPS origins, and started_from_tray
 * looks for an exact --tray argument. setup_app on a fake app creates the data directory, writes
 * the notification icon, loads preferences and onboarding state, registers the app's states and
 * builds the main window. A bad state file stops set-up before any window or tray item, with the
 * file's path at the start of the error. app_main turns that failure into exit status 101 and one
 * line on stderr.
 */
#include <gtest/gtest.h>

#include "core/embedded.h"
#include "fake_shell/fake_app.h"
#include "app/app_main.h"
#include "desktop/records.h"
#include "app/setup.h"
#include "onboarding/onboarding.h"
#include "preferences/store.h"
#include "support/files.h"
#include "updates/updates.h"

using namespace halyx_desktop;
using halyx_desktop::testing::read_text;
using halyx_desktop::testing::TempDir;
using halyx_desktop::testing::write_text;
namespace fs = std::filesystem;

namespace {

// Expected for any URL that parses but is not a bare HTTPS origin; unparsable text gets "Invalid
// HALYX_DESKTOP_URL" instead.
const std::string kMustBeOrigin = "HALYX_DESKTOP_URL must be an HTTPS origin (debug builds also allow HTTP localhost)";

// Copies the embedded PNG into a string, so it can be compared with what read_text gives back.
std::string icon_bytes() {
    auto icon = embedded_icon_png();
    return std::string(reinterpret_cast<const char*>(icon.data()), icon.size());
}

}  // namespace

// The scheme and host match in any case, a port is allowed and the trailing slash is optional.
// User info (even an empty user with a password), a path, and a query or fragment (even an empty
// one) are all refused. In these cases HTTP is refused for localhost too.
TEST(ServiceOrigin, OnlyAnHttpsOriginPasses) {
    struct Case {
        const char* text;
        const char* want;  // "" passes
    };
    const Case cases[] = {
        {"https://halyx.example/", ""},
        {"https://halyx.example", ""},
        {"https://halyx.example:8443/", ""},
        {"HTTPS://Halyx.Example/", ""},
        {"http://localhost/", kMustBeOrigin.c_str()},
        {"http://example.com/", kMustBeOrigin.c_str()},
        {"ftp://halyx.example/", kMustBeOrigin.c_str()},
        {"https://user@halyx.example/", kMustBeOrigin.c_str()},
        {"https://:secret@halyx.example/", kMustBeOrigin.c_str()},
        {"https://halyx.example/app/", kMustBeOrigin.c_str()},
        {"https://halyx.example/?", kMustBeOrigin.c_str()},
        {"https://halyx.example/?a=1", kMustBeOrigin.c_str()},
        {"https://halyx.example/#", kMustBeOrigin.c_str()},
        {"https://halyx.example/#top", kMustBeOrigin.c_str()},
        {"not a url", "Invalid HALYX_DESKTOP_URL"},
        {"", "Invalid HALYX_DESKTOP_URL"},
        {"https://", "Invalid HALYX_DESKTOP_URL"},
    };
    for (const auto& c : cases) {
        auto got = parse_service_origin(c.text);
        // An empty string stands for success, so one comparison covers both kinds of row.
        EXPECT_EQ(got ? std::string() : got.error(), c.want) << c.text;
    }
    auto ok = parse_service_origin("https://halyx.example:8443/");
    ASSERT_TRUE(ok.ok());
    // The parsed origin keeps the port and equals the origin of a longer URL with a path.
    EXPECT_EQ(ok->origin, url::origin_of("https://halyx.example:8443/sign-in"));
}

TEST(StartedFromTray, OnlyTheExactArgument) {
    struct Case {
        std::vector<std::string> args;
        bool want;
    };
    // Every argument is checked, including the first, and only an exact, case-sensitive "--tray"
    // counts; no prefix, value or spaces are allowed.
    const Case cases[] = {
        {{"halyx-desktop"}, false},
        {{"halyx-desktop", "--tray"}, true},
        {{"halyx-desktop", "x", "--tray"}, true},
        {{"--tray"}, true},  // the program's own path counts too
        {{"halyx-desktop", "--Tray"}, false},
        {{"halyx-desktop", "--tray=1"}, false},
        {{"halyx-desktop", "--tra"}, false},
        {{"halyx-desktop", " --tray"}, false},
        {{"halyx-desktop", "-tray"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(started_from_tray(c.args), c.want) << c.args.back();
}

TEST(Setup, FreshDataDirectory) {
    TempDir base;
    // Two levels that do not exist yet, so set-up must create the whole path.
    const auto dir = base / "share" / "app.halyxware.desktop";
    fake::FakeApp app(dir);
    ASSERT_TRUE(setup_app(app));

    EXPECT_TRUE(fs::is_directory(dir));
    const auto icon = dir / "notification-icon.png";
    EXPECT_EQ(read_text(icon), icon_bytes());
    // Set-up only reads the state files.
    EXPECT_FALSE(fs::exists(dir / "preferences.json"));
    EXPECT_FALSE(fs::exists(dir / "onboarding.json"));

    ASSERT_TRUE(app.state<NotificationIcon>());
    EXPECT_EQ(app.state<NotificationIcon>()->path, icon);
    auto settings = app.state<preferences::Settings>();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->path, dir / "preferences.json");
    EXPECT_TRUE(settings->accounts.value.preferences.empty());
    EXPECT_EQ(settings->accounts.value.account, std::nullopt);
    // Defaults before any sign-in or service contact: "Connecting", no audience, no unread count,
    // and "Not checked yet" for updates.
    EXPECT_EQ(settings->connection.value, "Connecting");
    EXPECT_EQ(settings->audience.value, std::nullopt);
    EXPECT_EQ(settings->unread.value, std::nullopt);
    ASSERT_TRUE(app.state<updates::Updates>());
    EXPECT_EQ(app.state<updates::Updates>()->update_message.value, "Not checked yet");
    auto onboarding = app.state<onboarding::Onboarding>();
    ASSERT_TRUE(onboarding);
    EXPECT_EQ(onboarding->dir, dir);
    EXPECT_TRUE(onboarding->completed.value.empty());
    EXPECT_FALSE(onboarding->active.value);
    EXPECT_TRUE(app.state<StartupItem>());
    EXPECT_TRUE(app.state<TrayItems>());

    ASSERT_TRUE(app.windows_.windows.count("main"));
    EXPECT_TRUE(app.windows_.windows.at("main").visible);
    // The main window opens visible on the service's sign-in page.
    EXPECT_EQ(app.windows_.windows.at("main").spec.url, "https://halyx.test/sign-in");
}

TEST(Setup, LoadsTheStoredStateAndReplacesTheIcon) {
    TempDir dir;
    write_text(dir / "notification-icon.png", "something else entirely");
    // "u0":[] is the empty array form and loads with defaults, giving two accounts. The duplicate
    // "u1" in the onboarding list collapses into one entry of the set.
    write_text(dir / "preferences.json", R"({"u1":{"zoom":2},"u0":[]})");
    write_text(dir / "onboarding.json", R"({"completed":["u1","u0","u1"]})");
    fake::FakeApp app(dir.path());
    ASSERT_TRUE(setup_app(app));
    // An existing icon file is overwritten with the embedded bytes, whatever it held.
    EXPECT_EQ(read_text(dir / "notification-icon.png"), icon_bytes());
    auto settings = app.state<preferences::Settings>();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->accounts.value.preferences.size(), 2u);
    EXPECT_EQ(settings->accounts.value.preferences.at("u1").zoom, 2.0);
    EXPECT_EQ(app.state<onboarding::Onboarding>()->completed.value, (std::set<std::string>{"u0", "u1"}));
}

// The window starts hidden only when --tray is given and an autostart-configured entry exists; a
// file or a directory both count, so only its existence is checked.
TEST(Setup, StartsHiddenOnlyFromTheTrayWithTheMarker) {
    struct Case {
        std::vector<std::string> args;
        enum { None, File, Directory } marker;
        bool visible;
    };
    const Case cases[] = {
        {{"halyx-desktop", "--tray"}, Case::File, false},
        {{"halyx-desktop", "--tray"}, Case::Directory, false},
        {{"halyx-desktop", "--tray"}, Case::None, true},
        {{"halyx-desktop"}, Case::File, true},
        {{"halyx-desktop", "--TRAY"}, Case::File, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.marker == Case::File) write_text(dir / "autostart-configured", "1");
        if (c.marker == Case::Directory) fs::create_directory(dir / "autostart-configured");
        fake::FakeApp app(dir.path(), c.args);
        ASSERT_TRUE(setup_app(app));
        ASSERT_TRUE(app.windows_.windows.count("main"));
        EXPECT_EQ(app.windows_.windows.at("main").visible, c.visible) << c.args.back() << " " << c.marker;
        EXPECT_TRUE(app.state<TrayItems>());
    }
}

// The settings_registered column shows the order: the icon comes first, then preferences, then
// onboarding. An icon or preferences failure leaves no settings state, while an onboarding failure
// leaves it registered. No failure reaches onboarding state, windows or tray items, and files with
// content are never rewritten.
TEST(Setup, BadFilesStopBeforeTheWindow) {
    struct Case {
        const char* file;
        std::optional<std::string> content;  // none: a directory of that name
        std::string want;                     // exact, or a part of the reader's text
        bool exact;
        bool settings_registered;
    };
    const Case cases[] = {
        {"preferences.json", R"({"u":{"zoom":7}})", "Text size must be between 25% and 500%", true, false},
        {"preferences.json", R"({"u":{"quietStart":1440}})",
         "Choose different valid start and end times for quiet hours", true, false},
        {"preferences.json", "", "parse error at line 1, column 1", false, false},
        {"preferences.json", "[]", "invalid type: array, expected an object", true, false},
        {"preferences.json", "{} {}", "expected end of input", false, false},
        {"preferences.json", "{\"\xFE\":{}}", "ill-formed UTF-8", false, false},
        {"preferences.json", R"({"u":{"quietEnd":4294967296}})", "integer `4294967296`", false, false},
        {"preferences.json", std::nullopt, "Is a directory", true, false},
        {"onboarding.json", "[]", "invalid length 0, expected struct History with 1 element", true, true},
        {"onboarding.json", R"({"completed":["a"]}x)", "expected end of input", false, true},
        {"onboarding.json", std::nullopt, "Is a directory", true, true},
        {"notification-icon.png", std::nullopt, "Is a directory", true, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.content)
            write_text(dir / c.file, *c.content);
        else
            fs::create_directory(dir / c.file);
        fake::FakeApp app(dir.path());
        Status st = setup_app(app);
        ASSERT_FALSE(st.ok()) << c.file;
        // The file at fault comes first.
        const std::string named = (dir / c.file).string() + ": ";
        // rfind from position 0 is a starts-with test: the error must begin with the path and ":
        // ".
        ASSERT_EQ(st.error().rfind(named, 0), 0u) << st.error();
        if (c.exact) {
            EXPECT_EQ(st.error().substr(named.size()), c.want) << c.file;
        } else {
            EXPECT_NE(st.error().find(c.want), std::string::npos) << c.file << ": " << st.error();
        }
        if (c.content) {
            EXPECT_EQ(read_text(dir / c.file), *c.content) << "left untouched";
        }
        EXPECT_EQ(static_cast<bool>(app.state<preferences::Settings>()), c.settings_registered) << c.file;
        EXPECT_FALSE(app.state<onboarding::Onboarding>()) << c.file;
        EXPECT_TRUE(app.windows_.windows.empty()) << c.file;
        EXPECT_FALSE(app.state<TrayItems>()) << c.file;
    }
}

// A zoom of 0.1 breaks the text-size rule. app_main returns 101, and stderr holds the whole chain
// of prefixes followed by the path and the reader's text.
TEST(Setup, FailureReportAndStatus) {
    TempDir dir;
    write_text(dir / "preferences.json", R"({"u":{"zoom":0.1}})");
    fake::FakeBackend backend(dir.path());
    EXPECT_EQ(app_main(backend), 101);
    // The detail names the file at fault.
    EXPECT_EQ(backend.stderr_text, "Failed to setup app: error encountered during setup hook: " +
                                       (dir / "preferences.json").string() +
                                       ": Text size must be between 25% and 500%");
}
