#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fake_shell/fake_app.h"
#include "app/setup.h"
#include "desktop/windows.h"
#include "preferences/settings.h"

using namespace halyx_desktop;

namespace {

const url::Origin kService = url::origin_of("https://halyx.test/");

std::string status_of(fake::FakeApp& app) {
    auto settings = app.state<preferences::Settings>();
    std::lock_guard lock(settings->connection.mutex);
    return settings->connection.value;
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char tmpl[] = "/tmp/halyx-windows-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

}  // namespace

TEST(Navigation, MainWindowStaysOnTheServiceOrigin) {
    struct Case {
        std::string address;
        bool loads;
        bool opened;
    };
    const Case cases[] = {
        {"https://halyx.test/portal/inbox", true, false},
        {"https://halyx.test:443/sign-in", true, false},
        {"https://HALYX.test/upper", true, false},
        {"https://someone@halyx.test/", true, false},
        {"blob:https://halyx.test/0b1c-uuid", true, false},
        // Another scheme, port or host: the system's browser.
        {"http://halyx.test/sign-in", false, true},
        {"https://halyx.test:8443/", false, true},
        {"https://halyx.test./", false, true},
        {"https://other.example/page", false, true},
        {"https://halyx.test.evil.example/", false, true},
        {"HTTPS://other.example/", false, true},
        {"mailto:team@halyx.test", false, true},
        // Everything else is dropped without a word.
        {"wss://halyx.test/socket", false, false},
        {"about:blank", false, false},
        {"data:text/html,<p>hi</p>", false, false},
        {"file:///etc/passwd", false, false},
        {"tel:+15550100", false, false},
        {"javascript:alert(1)", false, false},
        {"blob:https://other.example/0b1c-uuid", false, false},
        {"blob:blob:https://halyx.test/0b1c-uuid", false, false},
        {"blob:wss://halyx.test/0b1c-uuid", false, false},
        {"halyx://app.halyx.invalid/settings.html", false, false},
        {"", false, false},
        {":no-scheme", false, false},
    };
    for (const auto& c : cases) {
        fake::FakeApp app;
        EXPECT_EQ(on_main_navigation(app, kService, c.address), c.loads) << c.address;
        const auto expected = c.opened ? std::vector<std::string>{c.address} : std::vector<std::string>{};
        EXPECT_EQ(app.opener_.opened, expected) << c.address;
        // Where the window may not hand it on, the answer is the same and
        // nothing is opened.
        fake::FakeApp held;
        EXPECT_EQ(on_main_navigation(held, kService, c.address, false), c.loads) << c.address;
        EXPECT_TRUE(held.opener_.opened.empty()) << c.address;
    }
}

TEST(Navigation, NewWindowsAreAlwaysDenied) {
    struct Case {
        std::string address;
        bool opened;
    };
    const Case cases[] = {
        {"https://halyx.test/portal", true},  // the service's own origin too
        {"http://other.example/", true},
        {"mailto:team@halyx.test", true},
        {"about:blank", false},
        {"data:text/html,x", false},
        {"", false},
    };
    for (const auto& c : cases) {
        fake::FakeApp app;
        EXPECT_EQ(on_main_new_window(app, c.address), shell::NewWindowAnswer::Deny) << c.address;
        EXPECT_EQ(app.opener_.opened.size(), c.opened ? 1u : 0u) << c.address;
        EXPECT_EQ(deny_new_window(c.address), shell::NewWindowAnswer::Deny);
    }
}

// A mailto: address may ask the mail program to attach a local file; those
// fields go, and nothing else of the address changes.
TEST(Navigation, MailAddressesLoseTheFieldsThatAttachFiles) {
    const std::pair<std::string, std::string> cases[] = {
        {"mailto:a@b.example?attach=/etc/passwd", "mailto:a@b.example"},
        {"mailto:a@b.example?ATTACH=/etc/passwd", "mailto:a@b.example"},
        {"mailto:a@b.example?%61ttach=/etc/passwd", "mailto:a@b.example"},
        {"mailto:a@b.example?%41TT%61CHMENT=%2Fetc%2Fpasswd", "mailto:a@b.example"},
        {"mailto:a@b.example?attachment=/etc/passwd", "mailto:a@b.example"},
        {"MAILTO:a@b.example?Attach=/a&attachment=/b&aTTach=/c", "MAILTO:a@b.example"},
        {"mailto:a@b.example?attach", "mailto:a@b.example"},  // a name alone
        // A file read into the message body goes out with it as surely.
        {"mailto:a@b.example?insert=/etc/passwd", "mailto:a@b.example"},
        {"mailto:a@b.example?subject=s&INS%45RT=%2Fetc%2Fpasswd&body=b", "mailto:a@b.example?subject=s&body=b"},
        {"mailto:a@b.example?inserted=/x&body=insert=/x", "mailto:a@b.example?inserted=/x&body=insert=/x"},
        // The other fields, their order and their encoding as they were.
        {"mailto:a@b.example?subject=Hi%20there&attach=/etc/passwd&body=See+below%0A",
         "mailto:a@b.example?subject=Hi%20there&body=See+below%0A"},
        {"mailto:?to=a%40b.example&attach=/x&cc=c@d.example&subject=%E2%9C%93",
         "mailto:?to=a%40b.example&cc=c@d.example&subject=%E2%9C%93"},
        {"mailto:a@b.example?attach=/x&subject=s", "mailto:a@b.example?subject=s"},
        // Empty fields stay among others; alone they are nothing left.
        {"mailto:a@b.example?&&attach=/x&&subject=s&", "mailto:a@b.example?&&&subject=s&"},
        {"mailto:a@b.example?&attach=/x&", "mailto:a@b.example"},
        // A "#" is no end of the fields to every mail program.
        {"mailto:a@b.example?subject=s#&attach=/etc/passwd", "mailto:a@b.example?subject=s#"},
        {"mailto:a@b.example#x?attach=/etc/passwd", "mailto:a@b.example#x"},
        {"mailto:a@b.example?subject=s&attach=/etc/passwd#f", "mailto:a@b.example?subject=s"},
        // Unchanged.
        {"mailto:a@b.example?subject=s#f", "mailto:a@b.example?subject=s#f"},
        {"mailto:a@b.example?attached=/x&xattach=/y&attach%00=/z&body=attach=/etc/passwd",
         "mailto:a@b.example?attached=/x&xattach=/y&attach%00=/z&body=attach=/etc/passwd"},
        {"mailto:a@b.example?&&", "mailto:a@b.example?&&"},
        {"mailto:a@b.example", "mailto:a@b.example"},
        {"mailto:a@b.example?", "mailto:a@b.example?"},
        {"https://other.example/?attach=/etc/passwd", "https://other.example/?attach=/etc/passwd"},
        {"http://other.example/mailto:x?attachment=/x", "http://other.example/mailto:x?attachment=/x"},
        {"mailtox:a@b.example?attach=/x", "mailtox:a@b.example?attach=/x"},
        {"tel:+15550100?attach=/x", "tel:+15550100?attach=/x"},
        {"", ""},
    };
    for (const auto& [address, handed_on] : cases) EXPECT_EQ(url::without_attachments(address), handed_on) << address;

    // Whichever way the page hands an address to the system.
    fake::FakeApp app;
    EXPECT_FALSE(on_main_navigation(app, kService, "mailto:team@halyx.test?subject=Hi&attach=/etc/passwd"));
    EXPECT_EQ(on_main_new_window(app, "mailto:team@halyx.test?ATTACHMENT=%2Fetc%2Fpasswd"),
              shell::NewWindowAnswer::Deny);
    EXPECT_FALSE(on_main_navigation(app, kService, "https://other.example/?attach=/etc/passwd"));
    EXPECT_EQ(app.opener_.opened, (std::vector<std::string>{"mailto:team@halyx.test?subject=Hi", "mailto:team@halyx.test",
                                                            "https://other.example/?attach=/etc/passwd"}));
}

TEST(Navigation, LocalPagesAreExactlyTheSchemeTheShellServes) {
    const std::pair<std::string, bool> cases[] = {
        {"halyx://app.halyx.invalid/settings.html", true},
        {"halyx://elsewhere/anything?x#y", true},
        {"halyx:opaque", true},
        {"HALYX://app.halyx.invalid/", true},
        // Nothing serves the local host over http or https: a proxy could
        // answer for it with any page.
        {"http://app.halyx.invalid/", false},
        {"https://app.halyx.invalid/settings.html", false},
        {"https://app.halyx.invalid:8443/deep/path?q=1#f", false},
        {"https://APP.HALYX.INVALID/index.html", false},
        {"https://app.halyx.invalid.evil.example/", false},
        {"https://evil-app.halyx.invalid/", false},
        {"https://www.app.halyx.invalid/", false},
        {"https://app.halyx.invalid./", false},
        {"https://app.halyx.invalid@evil.example/", false},
        {"https://evil.example/app.halyx.invalid", false},
        {"ftp://app.halyx.invalid/", false},
        {"wss://app.halyx.invalid/", false},
        {"file:///app.halyx.invalid/index.html", false},
        {"halyx-asset://app.halyx.invalid/", false},
        {"about:blank", false},
        {"app.halyx.invalid", false},
        {"", false},
    };
    for (const auto& [address, local] : cases) EXPECT_EQ(is_local_app_url(address), local) << address;
}

TEST(Windows, MainWindowIsBuiltAsSpecifiedAndHidesOnClose) {
    fake::FakeApp app;
    auto start = url::parse("https://halyx.test/sign-in");
    ASSERT_TRUE(start);
    ASSERT_TRUE(build_main_window(app, *start, kService, false));
    const auto& w = app.windows_.windows.at("main");
    EXPECT_EQ(w.spec.url, "https://halyx.test/sign-in");
    EXPECT_FALSE(w.spec.local_page);
    EXPECT_EQ(w.spec.title, "Halyx");
    EXPECT_EQ(std::make_pair(w.spec.width, w.spec.height), std::make_pair(1280, 850));
    EXPECT_EQ(std::make_pair(w.spec.min_width, w.spec.min_height), std::make_pair(850, 600));
    EXPECT_FALSE(w.spec.background);
    EXPECT_FALSE(w.spec.centered);
    EXPECT_TRUE(w.spec.zoom_hotkeys);
    EXPECT_FALSE(w.visible);
    // The hooks are the main window's own.
    EXPECT_TRUE(w.spec.on_navigation("https://halyx.test:443/x", true));
    EXPECT_FALSE(w.spec.on_navigation("https://other.example/", true));
    EXPECT_FALSE(w.spec.on_navigation("https://other.example/held", false));
    EXPECT_EQ(w.spec.on_new_window("https://halyx.test/x"), shell::NewWindowAnswer::Deny);
    EXPECT_EQ(app.opener_.opened,
              (std::vector<std::string>{"https://other.example/", "https://halyx.test/x"}));

    ASSERT_TRUE(app.windows_.show("main"));
    EXPECT_FALSE(app.windows_.request_close("main"));
    ASSERT_TRUE(app.windows_.exists("main"));
    EXPECT_FALSE(app.windows_.windows.at("main").visible);

    // A failure to hide is ignored; the close stays prevented.
    ASSERT_TRUE(app.windows_.show("main"));
    app.windows_.fail_ops = {"hide"};
    EXPECT_FALSE(app.windows_.request_close("main"));
    EXPECT_TRUE(app.windows_.windows.at("main").visible);
}

TEST(Windows, LocalPageWindowsAreBuiltAsSpecified) {
    struct Expected {
        shell::WindowSpec spec;
        std::string label, url, title;
        int w, h, min_w, min_h;
    };
    const Expected cases[] = {
        {settings_window_spec(), "settings", "settings.html", "Halyx desktop settings", 760, 850, 560, 600},
        {onboarding_window_spec(), "onboarding", "index.html", "Welcome to Halyx", 1040, 780, 740, 660},
    };
    for (const auto& c : cases) {
        const auto& s = c.spec;
        EXPECT_EQ(s.label, c.label);
        EXPECT_EQ(s.url, c.url);
        EXPECT_TRUE(s.local_page);
        EXPECT_EQ(s.title, c.title);
        EXPECT_EQ(std::make_tuple(s.width, s.height, s.min_width, s.min_height),
                  std::make_tuple(c.w, c.h, c.min_w, c.min_h));
        ASSERT_TRUE(s.background);
        EXPECT_EQ(std::make_tuple(s.background->r, s.background->g, s.background->b, s.background->a),
                  std::make_tuple(18, 18, 18, 255));
        EXPECT_TRUE(s.centered);
        EXPECT_TRUE(s.visible);
        EXPECT_TRUE(s.zoom_hotkeys);
        // Never off the local pages, and never to the system opener.
        EXPECT_TRUE(s.on_navigation("halyx://app.halyx.invalid/index.html", true));
        EXPECT_FALSE(s.on_navigation("https://halyx.test/", true));
        EXPECT_FALSE(s.on_navigation("http://app.halyx.invalid/" + c.url, true));
        EXPECT_EQ(s.on_new_window("https://halyx.test/"), shell::NewWindowAnswer::Deny);
    }
}

TEST(Windows, SettingsWindowOpensOrComesForward) {
    TempDir dir;
    fake::FakeApp app(dir.path);
    app.manage(std::make_shared<preferences::Settings>(dir.path / "preferences.json",
                                                       preferences::PreferencesMap{}));
    open_settings_window(app);
    ASSERT_TRUE(app.windows_.exists("settings"));
    EXPECT_TRUE(app.windows_.windows.at("settings").visible);
    // No close handler: closing destroys it, and the next opening builds anew.
    EXPECT_TRUE(app.windows_.request_close("settings"));
    open_settings_window(app);
    ASSERT_TRUE(app.windows_.exists("settings"));

    auto& w = app.windows_.windows.at("settings");
    w.minimized = true;
    w.visible = false;
    app.windows_.calls.clear();
    open_settings_window(app);
    EXPECT_EQ(app.windows_.calls,
              (std::vector<std::string>{"show settings", "unminimize settings", "set_focus settings"}));
    EXPECT_TRUE(w.visible);
    EXPECT_FALSE(w.minimized);
    EXPECT_TRUE(w.focused);
    EXPECT_EQ(status_of(app), "Connecting");

    // Failures to unminimize or focus are ignored; a failure to show is the status line.
    app.windows_.fail_ops = {"unminimize", "set_focus"};
    open_settings_window(app);
    EXPECT_EQ(status_of(app), "Connecting");
    app.windows_.fail_ops = {"show"};
    app.windows_.calls.clear();
    open_settings_window(app);
    EXPECT_EQ(status_of(app), "show failed");
    EXPECT_EQ(app.windows_.calls, (std::vector<std::string>{"show settings"}));
}

TEST(Windows, SettingsWindowBuildFailureBecomesTheStatusLine) {
    TempDir dir;
    fake::FakeApp app(dir.path);
    app.manage(std::make_shared<preferences::Settings>(dir.path / "preferences.json",
                                                       preferences::PreferencesMap{}));
    app.windows_.fail_ops = {"build"};
    open_settings_window(app);
    EXPECT_FALSE(app.windows_.exists("settings"));
    EXPECT_EQ(status_of(app), "build failed");
}

TEST(Windows, SetUpOpensMainHiddenOnlyFromTheTrayWithTheMarker) {
    struct Case {
        std::vector<std::string> args;
        bool marker;
        bool visible;
    };
    const Case cases[] = {
        {{"halyx-desktop"}, false, true},
        {{"halyx-desktop"}, true, true},
        {{"halyx-desktop", "--tray"}, false, true},
        {{"halyx-desktop", "--tray"}, true, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.marker) std::ofstream(dir.path / "autostart-configured") << "1";
        fake::FakeApp app(dir.path, c.args);
        ASSERT_TRUE(setup_app(app));
        ASSERT_TRUE(app.windows_.exists("main"));
        const auto& w = app.windows_.windows.at("main");
        EXPECT_EQ(w.visible, c.visible) << c.args.size() << c.marker;
        EXPECT_EQ(w.spec.url, "https://halyx.test/sign-in");
        EXPECT_TRUE(app.windows_.request_close("main") == false);
        // Installed before the main window: the menu and the notifying application.
        EXPECT_EQ(app.menu_.menu.size(), 3u);
        EXPECT_EQ(app.notifier_.app_id, "app.halyxware.desktop");
    }
}
