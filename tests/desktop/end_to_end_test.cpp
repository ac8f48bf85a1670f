// The whole application on a private desktop: the real program, built for the
// stand-in service on a fixed loopback port, signs in through its main
// window, receives a batch on its notification stream and shows it in dunst;
// a click opens the notification's link in the main window with the signed-in
// session; after a restart, which keeps the sign-in, the same batch is not
// shown again. Built with an update key of its own, it finds, downloads and
// verifies a newer version from the stand-in's feed at its first check and
// shows it in the tray. The tests take turns on the program's fixed port.
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/process.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/certificates.h"
#include "standin/standin.h"
#include "support/minisign_keys.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halyx_desktop::testing::Child;

namespace {

using halyx_desktop::testing::run_command;
using halyx_desktop::testing::wait_until;
using halyx_desktop::testing::read_text;

const std::string kAccount = "acct-e2e-user";  // what the stand-in makes of "E2E User"
const std::string kBatch =
    R"({"audience":"acct-e2e-user","unreadCount":1,"notifications":[{"id":"e2e-1",)"
    R"("title":"Review requested","body":"Ana asked you to review the quarterly plan",)"
    R"("href":"/portal/items/42"}]})";
const std::string kLaterBatch =
    R"({"audience":"acct-e2e-user","unreadCount":2,"notifications":[{"id":"e2e-2",)"
    R"("title":"Comment added","body":"Ben replied to your comment","href":"/portal/items/43"}]})";

int displayed() { return std::atoi(run_command("dunstctl count displayed").c_str()); }

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The running program; what it prints is collected so that a full pipe
// never stops it, and shown when a check fails.
struct RunningApp {
    Child child;
    std::string output;
    std::thread drain;

    ~RunningApp() { stop(); }
    void stop() {
        if (child.pid > 0) {
            kill(child.pid, SIGTERM);
            if (!halyx_desktop::testing::wait_exit(child.pid, 20s)) {
                kill(child.pid, SIGKILL);
                halyx_desktop::testing::wait_exit(child.pid, 10s);
            }
            child.pid = -1;
        }
        if (drain.joinable()) drain.join();
    }
};

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path certs = HALYX_DEV_CERT_DIR;
        if (certs.empty())
            GTEST_SKIP() << "this build trusts no development CA; configure it with "
                            "-DHALYX_DEV_CA_FILE=<stand-in directory>/ca.pem (scripts/test.sh does)";
        for (const char* name : {"ca.pem", "server.pem", "server-key.pem", "trust.pem"}) {
            if (!fs::exists(certs / name))
                GTEST_SKIP() << "HALYX_DEV_CA_FILE is not in a stand-in certificate directory: "
                             << (certs / name) << " is missing";
        }
        // Only the CA: the web view must accept the service's certificate
        // because the CA signed it, as with a developer's local CA.
        ASSERT_EQ(halyx_desktop::embedded_dev_certificates(), read_text(certs / "ca.pem"))
            << "the compiled-in development certificates differ from " << (certs / "ca.pem")
            << "; rebuild";

        char tmpl[] = "/tmp/halyx-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home = tmpl;
        fs::create_directories(home / "runtime");
        fs::permissions(home / "runtime", fs::perms::owner_all);
        // The account has seen the introduction, so its window stays closed
        // and a click brings the main window forward.
        fs::create_directories(home / "data" / "app.halyxware.desktop");
        std::ofstream(home / "data" / "app.halyxware.desktop" / "onboarding.json")
            << R"({"completed":["acct-e2e-user"]})";

        service.sign_in_on_visit("E2E User");
        // The program's port is fixed, so the end-to-end tests take turns:
        // one that finds the port in use waits for it.
        std::string error;
        const auto until = std::chrono::steady_clock::now() + 150s;
        while ((error = service.start(certs, HALYX_E2E_PORT)).rfind("cannot listen", 0) == 0 &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(500ms);
        ASSERT_EQ(error, "") << "the stand-in service needs port " << HALYX_E2E_PORT
                             << ", which the end-to-end build of the program is made for; free it or "
                                "configure another with -DHALYX_E2E_PORT=<port>";
    }

    void TearDown() override {
        for (auto* app : {&first, &second}) app->stop();
        service.stop();
        if (!home.empty()) fs::remove_all(home);
    }

    void start(RunningApp& app) {
        app.child = halyx_desktop::testing::spawn({HALYX_E2E_BINARY},
                                                  {{"XDG_DATA_HOME", (home / "data").string()},
                                                   {"XDG_CACHE_HOME", (home / "cache").string()},
                                                   {"XDG_CONFIG_HOME", (home / "config").string()},
                                                   {"XDG_RUNTIME_DIR", (home / "runtime").string()}});
        ASSERT_GT(app.child.pid, 0);
        app.drain = std::thread([&app, out = app.child.out, err = app.child.err] {
            std::thread other([out] { halyx_desktop::testing::read_all(out); });
            app.output = halyx_desktop::testing::read_all(err);
            other.join();
        });
    }

    // The program's main window signs in (a visit of the portal with the new
    // session) and its stream opens.
    bool signs_in_and_connects(std::size_t visits_before) {
        const bool signed_in = wait_until(
            [&] {
                auto visits = service.portal_visits();
                for (std::size_t i = visits_before; i < visits.size(); ++i)
                    if (visits[i].account == kAccount) return true;
                return false;
            },
            60s);
        return signed_in && service.wait_for_open_streams(1, 60s);
    }

    bool visited(const std::string& path) {
        for (const auto& v : service.portal_visits())
            if (v.path == path && v.account == kAccount) return true;
        return false;
    }

    // The tray menu's labels as a tray host reads them over D-Bus.
    std::string tray_menu(pid_t pid) {
        return run_command("gdbus call --session --dest org.kde.StatusNotifierItem-" + std::to_string(pid) +
                           "-1 --object-path /MenuBar --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []' "
                           "2>/dev/null");
    }

    void screenshot(const std::string& name) {
        const fs::path dir = fs::path(HALYX_BUILD_DIR) / "screenshots";
        fs::create_directories(dir);
        run_command(std::string(HALYX_SCREENSHOT) + " '" + (dir / name).string() + "'");
    }

    fs::path home;
    halyx_standin::StandIn service;
    RunningApp first;
    RunningApp second;
};

}  // namespace

TEST_F(EndToEnd, BatchBecomesANotificationWhoseClickOpensItsPageOnceAcrossARestartThatKeepsTheSignIn) {
    start(first);
    ASSERT_TRUE(signs_in_and_connects(0)) << first.output;

    service.send_batch(kBatch);
    ASSERT_TRUE(wait_until([] { return displayed() == 1; }, 30s)) << "no notification in dunst";
    screenshot("end-to-end-notification.png");

    run_command("dunstctl action 0");
    EXPECT_TRUE(wait_until([&] { return visited("/portal/items/42"); }, 30s))
        << "the click did not open the link with the signed-in session";
    std::this_thread::sleep_for(1s);  // let the page draw for the picture
    screenshot("end-to-end-after-click.png");

    // dunst keeps a clicked notification open; closing it moves it to the history.
    run_command("dunstctl close-all");
    ASSERT_TRUE(wait_until([] { return displayed() == 0; }, 10s));
    const std::string history = run_command("dunstctl history");
    EXPECT_NE(history.find("Review requested"), std::string::npos) << history;
    EXPECT_NE(history.find("Ana asked you to review the quarterly plan"), std::string::npos) << history;

    const fs::path delivered = home / "data" / "app.halyxware.desktop" / "delivered.json";
    ASSERT_TRUE(wait_until([&] { return read_text(delivered).find(kAccount + ":e2e-1") != std::string::npos; },
                           10s))
        << read_text(delivered);

    // Restart (every day, when the program starts at sign-in). The sign-in is
    // kept: the sign-in page now only shows its form, yet the first session
    // check already carries the session and the stream connects.
    first.stop();
    service.end_streams();
    ASSERT_TRUE(service.wait_for_open_streams(0, 30s));
    service.sign_in_on_visit("");
    const std::size_t checks = service.session_check_accounts().size();
    start(second);
    // Without a session cookie the program makes no session check at all.
    ASSERT_TRUE(wait_until([&] { return service.session_check_accounts().size() > checks; }, 30s))
        << "no session check after the restart: the session cookie is gone";
    EXPECT_EQ(service.session_check_accounts()[checks], kAccount);
    ASSERT_TRUE(service.wait_for_open_streams(1, 30s));

    // The web view's data: in directories named by the identifier, which
    // only the user can open; the cookies only the user can read.
    auto mode = [](const fs::path& p) {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
    };
    const fs::path web_data = home / "data" / "app.halyxware.desktop" / "webkit";
    EXPECT_EQ(mode(web_data), 0700u);
    EXPECT_EQ(mode(home / "cache" / "app.halyxware.desktop" / "webkit"), 0700u);
    EXPECT_EQ(mode(web_data / "cookies.sqlite"), 0600u);

    // The same batch again, then a new one. Batches are handled in order, so
    // once the new one is on screen the repeated one has been handled, and it
    // must not have been shown.
    const std::size_t shown_before = occurrences(history, "Review requested");

    service.send_batch(kBatch);
    service.send_batch(kLaterBatch);
    ASSERT_TRUE(wait_until([] { return displayed() >= 1; }, 30s)) << "no notification after the restart";
    std::this_thread::sleep_for(500ms);  // a wrongly repeated one would show by now as well
    EXPECT_EQ(displayed(), 1);
    run_command("dunstctl close-all");
    ASSERT_TRUE(wait_until([] { return displayed() == 0; }, 10s));
    const std::string after = run_command("dunstctl history");
    EXPECT_NE(after.find("Comment added"), std::string::npos) << after;
    EXPECT_EQ(occurrences(after, "Review requested"), shown_before) << after;
}

TEST_F(EndToEnd, ANewerSignedVersionIsReadyWithinAMinuteOfStart) {
    const fs::path keys = HALYX_E2E_UPDATE_KEY_DIR;
    if (keys.empty()) GTEST_SKIP() << "this build made no update key (the minisign command is missing)";
    halyx_desktop::testing::MinisignKey key(keys);
    const std::string package = "#!/bin/sh\necho 'Halyx 0.5.0'\n";
    const std::string signature = key.sign(package, "version:0.5.0\tfile:halyx-desktop");
    const nlohmann::json entry = {{"url", service.origin() + "desktop/updates/halyx-desktop-0.5.0"},
                                  {"signature", signature}};
    const nlohmann::json feed = {{"version", "0.5.0"},
                                 {"notes", ""},
                                 {"pub_date", "2025-03-01T12:00:00Z"},
                                 {"platforms", {{"linux-x86_64", entry}, {"linux-aarch64", entry}}}};
    service.publish_update(feed.dump(), {{"halyx-desktop-0.5.0", package}});

    const auto started = std::chrono::steady_clock::now();
    start(first);
    ASSERT_TRUE(signs_in_and_connects(0)) << first.output;
    // The first check runs 30 seconds after start.
    EXPECT_TRUE(wait_until(
        [&] { return tray_menu(first.child.pid).find("'Desktop settings · Update ready'") != std::string::npos; },
        60s))
        << tray_menu(first.child.pid) << first.output;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_EQ(service.feed_requests(), 1);
    EXPECT_EQ(service.package_downloads(), 1);
    screenshot("end-to-end-update-ready.png");
}
