// The opener's notification settings on Linux: which settings program would
// start for which desktop, and the fallback when none is there.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fake_shell/fake_app.h"
#include "shell/gtk/gio_opener.h"

using namespace halyx_desktop;
using shell::gtk::GioOpener;
using shell::gtk::OpenerSystem;
using Command = std::vector<std::string>;

namespace {

// Stands in for the system the opener works through: it answers from its sets and records every
// launch and every address handed to the default handler.
struct Recorder {
    std::string desktop;
    std::set<std::string> installed;
    std::set<std::string> failing;  // installed, but will not start
    // Every command tried, in order, including those that then fail to start.
    std::vector<Command> launched;
    std::vector<std::string> opened;

    // The callbacks capture this, so the Recorder must outlive any opener built from them.
    OpenerSystem system() {
        OpenerSystem s;
        s.open_default = [this](const std::string& url) {
            opened.push_back(url);
            return success();
        };
        s.installed = [this](const std::string& program) { return installed.count(program) > 0; };
        // The command is recorded before failure is decided, so a failing program still shows in
        // launched; failure is looked up by program name alone.
        s.launch = [this](const Command& command) -> Status {
            launched.push_back(command);
            if (failing.count(command.front())) return fail("cannot start");
            return success();
        };
        s.current_desktop = [this] { return desktop; };
        return s;
    }
};

}  // namespace

TEST(NotificationSettingsOpener, StartsTheRunningDesktopsOwnSettings) {
    const std::set<std::string> everything{"gnome-control-center", "kcmshell6", "kcmshell5", "systemsettings",
                                           "xfce4-notifyd-config"};
    struct Case {
        std::string desktop;
        std::set<std::string> installed;
        std::set<std::string> failing;
        std::vector<Command> launched;  // the last one is the one that started
        bool opens;
    };
    // Each case lists the launches expected in order: for KDE with kcmshell6 failing, kcmshell6 is
    // tried and then kcmshell5 starts, so opening succeeds. For XFCE with its one program failing,
    // that single launch is recorded and opening fails. Lowercase "gnome", an unknown desktop and
    // an empty name launch nothing.
    const Case cases[] = {
        {"ubuntu:GNOME", everything, {}, {{"gnome-control-center", "notifications"}}, true},
        {"KDE", everything, {}, {{"kcmshell6", "kcm_notifications"}}, true},
        {"KDE", {"kcmshell5", "systemsettings"}, {}, {{"kcmshell5", "kcm_notifications"}}, true},
        {"KDE", {"systemsettings"}, {}, {{"systemsettings", "kcm_notifications"}}, true},
        {"KDE", everything, {"kcmshell6"},
         {{"kcmshell6", "kcm_notifications"}, {"kcmshell5", "kcm_notifications"}}, true},
        {"XFCE", everything, {}, {{"xfce4-notifyd-config"}}, true},
        // In the order the desktop names itself.
        {"XFCE:GNOME", everything, {}, {{"xfce4-notifyd-config"}}, true},
        {"XFCE:GNOME", {"gnome-control-center"}, {}, {{"gnome-control-center", "notifications"}}, true},
        // Nothing of the running desktop: the page shows its fallback.
        {"GNOME", {"xfce4-notifyd-config", "kcmshell6"}, {}, {}, false},
        {"X-Cinnamon", everything, {}, {}, false},
        {"gnome", everything, {}, {}, false},
        {"", everything, {}, {}, false},
        {"XFCE", everything, {"xfce4-notifyd-config"}, {{"xfce4-notifyd-config"}}, false},
    };
    for (const auto& c : cases) {
        fake::FakeApp app;
        // A fresh app and Recorder for each case, so launches never carry over from one case to
        // the next.
        Recorder recorder{c.desktop, c.installed, c.failing, {}, {}};
        GioOpener opener(app, recorder.system());
        EXPECT_EQ(opener.open_url(shell::kNotificationSettingsUrl).ok(), c.opens) << c.desktop;
        EXPECT_EQ(recorder.launched, c.launched) << c.desktop;
        // The settings address never falls through to the default handler, even when no program
        // starts.
        EXPECT_TRUE(recorder.opened.empty()) << c.desktop;
    }
}

TEST(NotificationSettingsOpener, EveryOtherAddressGoesToTheDefaultHandler) {
    fake::FakeApp app;
    // GNOME's settings program is installed, yet none of the addresses below may start it.
    Recorder recorder{"GNOME", {"gnome-control-center"}, {}, {}, {}};
    GioOpener opener(app, recorder.system());
    // Addresses resembling other platforms' settings addresses go to the default handler too.
    for (const char* url : {"https://halyx.example/help", "mailto:a@b.example",
                            "x-apple.systempreferences:com.apple.preference.notifications ",
                            "x-apple.systempreferences:com.apple.preference.security"})
        EXPECT_TRUE(opener.open_url(url)) << url;
    // One default-handler call for each of the four addresses.
    EXPECT_EQ(recorder.opened.size(), 4u);
    EXPECT_TRUE(recorder.launched.empty());
}

// Checks the real system callbacks against the host itself, so sh and true must be installed
// there.
TEST(NotificationSettingsOpener, TheRealSystemFindsAndStartsPrograms) {
    const auto system = shell::gtk::system_opener();
    EXPECT_TRUE(system.installed("sh"));
    EXPECT_FALSE(system.installed("halyx-no-such-program"));
    EXPECT_TRUE(system.launch({"true"}));
    EXPECT_FALSE(system.launch({"halyx-no-such-program"}));
}
