// The whole application on a private desktop: the real program, built for the
// stand-in service on a fixed loopback port, signs in through its main
// window, receives a batch on its notification stream and shows it in dunst;
// a click opens the notification's link in the main window with the signed-in
// session; after a restart, which keeps the sign-in, the same batch is not
// shown again, and no session cookie value ends up in what the program
// prints or in any file of its own. Built with an update key of its own, it
// finds, downloads and verifies a newer version from the stand-in's feed at
// its first check and shows it in the tray. A new account's first sign-in
// opens the introduction, which real clicks finish; the tray then opens the
// settings page. The tests take turns on the program's fixed port.
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/process.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/certificates.h"
#include "core/image.h"
#include "notify_calls.h"
#include "standin/standin.h"
#include "support/minisign_keys.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halyx_desktop::testing::Child;

namespace {

using halyx_desktop::testing::files_in;
using halyx_desktop::testing::run_command;
using halyx_desktop::testing::wait_until;
using halyx_desktop::testing::occurrences;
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

// The running program; what it prints (standard error, then standard
// output) is collected so that a full pipe never stops it, and shown when a
// check fails.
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

    // The program, or a command that ends in starting it.
    void start(RunningApp& app, const std::vector<std::string>& command = {HALYX_E2E_BINARY}) {
        app.child = halyx_desktop::testing::spawn(command,
                                                  {{"XDG_DATA_HOME", (home / "data").string()},
                                                   {"XDG_CACHE_HOME", (home / "cache").string()},
                                                   {"XDG_CONFIG_HOME", (home / "config").string()},
                                                   {"XDG_RUNTIME_DIR", (home / "runtime").string()}});
        ASSERT_GT(app.child.pid, 0);
        app.drain = std::thread([&app, out = app.child.out, err = app.child.err] {
            std::string printed;
            std::thread other([out, &printed] { printed = halyx_desktop::testing::read_all(out); });
            app.output = halyx_desktop::testing::read_all(err);
            other.join();
            app.output += printed;
        });
    }

    // A start with nothing signed in: the sign-in page shows its form.
    void start_signed_out() {
        service.sign_in_on_visit("");
        start(first);
    }
    // The same while the service cannot be reached, until the main window
    // shows the web view's error page.
    bool starts_signed_out_on_the_error_page();

    // The program's main window signs in (a visit of the portal with the new
    // session) and its stream opens.
    bool signs_in_and_connects(std::size_t visits_before) {
        return wait_until([&] { return signed_in_since(visits_before); }, 60s) &&
               service.wait_for_open_streams(1, 60s);
    }
    bool signed_in_since(std::size_t visits_before) {
        auto visits = service.portal_visits();
        for (std::size_t i = visits_before; i < visits.size(); ++i)
            if (visits[i].account == kAccount) return true;
        return false;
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

    // Clicks the tray menu's item with that label, as a tray host does.
    bool click_tray_item(pid_t pid, const std::string& label) {
        const std::string menu = tray_menu(pid);
        std::smatch item;
        if (!std::regex_search(menu, item, std::regex(R"(\((\d+), \{[^}]*'label': <')" + label + "'>")))
            return false;
        run_command("gdbus call --session --dest org.kde.StatusNotifierItem-" + std::to_string(pid) +
                    "-1 --object-path /MenuBar --method com.canonical.dbusmenu.Event -- " + item[1].str() +
                    " clicked '<0>' 0");
        return true;
    }

    // The stand-in's feed offers version 0.5.0: the package, signed with the
    // build's update key.
    void publish_update(const std::string& package) {
        halyx_desktop::testing::MinisignKey key(HALYX_E2E_UPDATE_KEY_DIR);
        const std::string signature = key.sign(package, "version:0.5.0\tfile:halyx-desktop");
        const nlohmann::json entry = {{"url", service.origin() + "desktop/updates/halyx-desktop-0.5.0"},
                                      {"signature", signature}};
        const nlohmann::json feed = {{"version", "0.5.0"},
                                     {"notes", ""},
                                     {"pub_date", "2025-03-01T12:00:00Z"},
                                     {"platforms", {{"linux-x86_64", entry}, {"linux-aarch64", entry}}}};
        service.publish_update(feed.dump(), {{"halyx-desktop-0.5.0", package}});
    }

    fs::path screenshot(const std::string& name) {
        const fs::path dir = fs::path(HALYX_BUILD_DIR) / "screenshots";
        fs::create_directories(dir);
        run_command(std::string(HALYX_SCREENSHOT) + " '" + (dir / name).string() + "'");
        return dir / name;
    }

    fs::path home;
    halyx_standin::StandIn service;
    RunningApp first;
    RunningApp second;
};

// What a user does and sees on the private desktop's screen, through the X
// server alone: the program has no remote control of its own.

bool window_shown(const std::string& title) {
    return !run_command("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null").empty();
}

// The text of a window's page as a user copies it: select all, copy, and
// read the clipboard.
std::string copied_text(const std::string& title) {
    run_command("xdotool search --onlyvisible --name '^" + title +
                "$' windowfocus --sync key --clearmodifiers ctrl+a ctrl+c 2>/dev/null");
    return run_command("timeout 5 xclip -o -selection clipboard 2>/dev/null");
}

// A click on the window's blank left margin ends the selection, so that the
// pictures show the page as it is.
void deselect(const std::string& title) {
    run_command("xdotool search --onlyvisible --name '^" + title + "$' mousemove --window %1 10 300 click 1");
}

// A point on the pages' primary button on the screen: its light face
// (#ebebeb, or #fff under the pointer) is the one light area at least 100
// pixels wide over 8 rows; the label leaves such rows above and below it.
// Within a window, the lowest of several.
struct Area {
    int x = 0, y = 0, width = 0, height = 0;
};
std::optional<std::pair<int, int>> primary_button(const fs::path& screenshot, std::optional<Area> lowest_in = {}) {
    const std::string png = read_text(screenshot);
    auto image = halyx_desktop::decode_png(
        std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
    if (!image) return std::nullopt;
    auto light = [&](std::uint32_t x, std::uint32_t y) {
        const auto* p = &image->rgba[(static_cast<std::size_t>(y) * image->width + x) * 4];
        return p[0] == p[1] && p[1] == p[2] && (p[0] == 0xeb || p[0] == 0xff);
    };
    const Area area = lowest_in.value_or(Area{0, 0, static_cast<int>(image->width), static_cast<int>(image->height)});
    const auto right = std::min<std::uint32_t>(image->width, static_cast<std::uint32_t>(std::max(0, area.x + area.width)));
    const auto bottom =
        std::min<std::uint32_t>(image->height, static_cast<std::uint32_t>(std::max(0, area.y + area.height)));
    int rows = 0;
    std::optional<std::pair<int, int>> found;
    for (auto y = static_cast<std::uint32_t>(std::max(0, area.y)); y < bottom; ++y) {
        int best = 0, best_end = 0;
        for (std::uint32_t x = static_cast<std::uint32_t>(std::max(0, area.x)), run = 0; x < right; ++x) {
            run = light(x, y) ? run + 1 : 0;
            if (static_cast<int>(run) > best) best = static_cast<int>(run), best_end = static_cast<int>(x + 1);
        }
        rows = best >= 100 ? rows + 1 : 0;
        if (rows == 8) {
            found = std::pair{best_end - best / 2, static_cast<int>(y) - 4};
            if (!lowest_in) return found;
        }
    }
    return found;
}

// Where a window is on the screen.
std::optional<Area> window_area(const std::string& title) {
    const std::string shell = run_command("xdotool search --onlyvisible --name '^" + title +
                                          "$' getwindowgeometry --shell 2>/dev/null");
    std::smatch m;
    if (!std::regex_search(shell, m, std::regex(R"(X=(-?\d+)\s+Y=(-?\d+)\s+WIDTH=(\d+)\s+HEIGHT=(\d+))")))
        return std::nullopt;
    return Area{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
}

void click_at(std::pair<int, int> at) {
    run_command("xdotool mousemove " + std::to_string(at.first) + " " + std::to_string(at.second) + " click 1");
}

}  // namespace

TEST_F(EndToEnd, BatchBecomesANotificationWhoseClickOpensItsPageOnceAcrossARestartThatKeepsTheSignIn) {
    halyx_desktop::testing::NotifyCalls notify_calls;
    ASSERT_TRUE(notify_calls.watching());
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
    // Named by the product, with the desktop entry: one application in the
    // desktop's notification settings, the same as for the test notification.
    const auto shown = nlohmann::json::parse(history);
    for (const auto& n : shown.at("data").at(0))
        EXPECT_EQ(n.at("appname").at("data"), "Halyx") << history;
    const auto calls = notify_calls.stop();
    ASSERT_EQ(calls.size(), 1u) << notify_calls.printed();
    EXPECT_EQ(calls[0].summary, "Review requested");
    EXPECT_EQ(calls[0].app_name, "Halyx");
    EXPECT_EQ(calls[0].desktop_entry, "app.halyxware.desktop") << notify_calls.printed();

    const fs::path delivered = home / "data" / "app.halyxware.desktop" / "delivered.json";
    ASSERT_TRUE(wait_until([&] { return read_text(delivered).find(kAccount + ":e2e-1") != std::string::npos; },
                           10s))
        << read_text(delivered);

    // Restart as every day at sign-in: into the tray, the main window hidden
    // and without a web view. The sign-in is kept: the sign-in page would now
    // only show its form, yet the first session check, with the cookie from
    // the web context's store, already carries the session and the stream
    // connects.
    first.stop();
    service.end_streams();
    ASSERT_TRUE(service.wait_for_open_streams(0, 30s));
    service.sign_in_on_visit("");
    const std::size_t checks = service.session_check_accounts().size();
    const std::size_t visits = service.portal_visits().size();
    std::ofstream(home / "data" / "app.halyxware.desktop" / "autostart-configured");
    start(second, {HALYX_E2E_BINARY, "--tray"});
    // Without a session cookie the program makes no session check at all.
    ASSERT_TRUE(wait_until([&] { return service.session_check_accounts().size() > checks; }, 30s))
        << "no session check after the restart: the session cookie is gone";
    EXPECT_EQ(service.session_check_accounts()[checks], kAccount);
    ASSERT_TRUE(service.wait_for_open_streams(1, 30s));

    // The web view's data: in directories named by the identifier, which
    // only the user can open; the cookies only the user can read.
    const fs::path web_data = home / "data" / "app.halyxware.desktop" / "webkit";
    EXPECT_EQ(halyx_desktop::testing::file_mode(web_data), 0700u);
    EXPECT_EQ(halyx_desktop::testing::file_mode(home / "cache" / "app.halyxware.desktop" / "webkit"), 0700u);
    EXPECT_EQ(halyx_desktop::testing::file_mode(web_data / "cookies.sqlite"), 0600u);

    // The same batch again, then a new one. Batches are handled in order, so
    // once the new one is on screen the repeated one has been handled, and it
    // must not have been shown.
    const std::size_t shown_before = occurrences(history, "Review requested");

    service.send_batch(kBatch);
    service.send_batch(kLaterBatch);
    ASSERT_TRUE(wait_until([] { return displayed() >= 1; }, 30s)) << "no notification after the restart";
    std::this_thread::sleep_for(500ms);  // a wrongly repeated one would show by now as well
    EXPECT_EQ(displayed(), 1);
    EXPECT_FALSE(window_shown("Halyx"));
    EXPECT_EQ(service.portal_visits().size(), visits) << "the hidden main window loaded a page";

    // Its click opens the link in the main window, whose page is the first
    // that window loads.
    run_command("dunstctl action 0");
    EXPECT_TRUE(wait_until([&] { return visited("/portal/items/43"); }, 30s))
        << "the click did not open the link in the main window first shown";
    EXPECT_TRUE(wait_until([] { return window_shown("Halyx"); }, 10s));
    ASSERT_GT(service.portal_visits().size(), visits);
    EXPECT_EQ(service.portal_visits()[visits].path, "/portal/items/43");
    std::this_thread::sleep_for(1s);  // let the page draw for the picture
    screenshot("end-to-end-click-from-the-tray.png");
    run_command("dunstctl close-all");
    ASSERT_TRUE(wait_until([] { return displayed() == 0; }, 10s));
    const std::string after = run_command("dunstctl history");
    EXPECT_NE(after.find("Comment added"), std::string::npos) << after;
    EXPECT_EQ(occurrences(after, "Review requested"), shown_before) << after;

    // No session cookie value in anything the program printed or in any
    // file of its own. The web view keeps the session in its own storage
    // (checked above), as it must to keep the sign-in.
    second.stop();
    const auto tokens = service.session_tokens();
    ASSERT_FALSE(tokens.empty());
    std::size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path() == web_data || it->path() == home / "cache" / "app.halyxware.desktop" / "webkit") {
            it.disable_recursion_pending();
            continue;
        }
        const auto& entry = *it;
        if (!entry.is_regular_file()) continue;
        ++files;
        const std::string content = read_text(entry.path());
        for (const auto& token : tokens)
            EXPECT_EQ(content.find(token), std::string::npos) << entry.path() << " holds a session cookie";
    }
    EXPECT_GT(files, 0u);
    for (const auto& token : tokens) {
        EXPECT_EQ(first.output.find(token), std::string::npos) << "the first run printed a session cookie";
        EXPECT_EQ(second.output.find(token), std::string::npos) << "the second run printed a session cookie";
    }
}

TEST_F(EndToEnd, ANewerSignedVersionIsReadyWithinAMinuteOfStart) {
    if (fs::path(HALYX_E2E_UPDATE_KEY_DIR).empty())
        GTEST_SKIP() << "this build made no update key (the minisign command is missing)";
    publish_update("#!/bin/sh\necho 'Halyx 0.5.0'\n");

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

// Quit, chosen as a user chooses it (in the tray menu, or with Ctrl+Q in the
// main window) while a download is under way: the program ends with 0 and
// its download goes with it, its "Downloading … Cancel" notification closed
// and its folder removed; the notification of the batch stays.
TEST_F(EndToEnd, QuitDuringADownloadClosesItsNotificationAndLeavesNothing) {
    ASSERT_NE(run_command("command -v xdotool"), "") << "xdotool is missing: scripts/install-deps.sh";
    const fs::path downloads = home / "downloads";
    fs::create_directories(downloads);
    fs::create_directories(home / "config");
    std::ofstream(home / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
    const fs::path staging = home / "data" / "app.halyxware.desktop" / "partial-downloads";
    const auto under_way = [&] {
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(staging, ec))
            if (entry.path().filename() == "big.bin.wkdownload") return true;
        return false;
    };
    const struct {
        const char* how;
        std::function<bool(pid_t)> quit;
    } ways[] = {
        {"the tray menu", [&](pid_t pid) { return click_tray_item(pid, "Quit Halyx \\(stops notifications\\)"); }},
        {"Ctrl+Q in the main window",
         [](pid_t) {
             run_command("xdotool search --onlyvisible --name '^Halyx$' windowfocus --sync key --clearmodifiers "
                         "ctrl+q 2>/dev/null");
             return true;
         }},
    };
    int round = 0;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        RunningApp& app = round == 0 ? first : second;
        run_command("dunstctl close-all");
        const std::size_t visits = service.portal_visits().size();
        start(app);
        ASSERT_TRUE(signs_in_and_connects(visits)) << app.output;
        const std::string id = "download-" + std::to_string(++round);
        service.send_batch(R"({"audience":"acct-e2e-user","unreadCount":1,"notifications":[{"id":")" + id +
                           R"(","title":"A file for you","body":"Open it","href":"/portal/files"}]})");
        ASSERT_TRUE(wait_until([] { return displayed() == 1; }, 30s)) << "no notification in dunst";
        // Its click opens a page of one download link in the main window,
        // and a click on the page downloads the file.
        run_command("dunstctl action 0");
        ASSERT_TRUE(wait_until([&] { return visited("/portal/files"); }, 60s));
        // A click before the page is drawn finds no link: clicked again then.
        ASSERT_TRUE(wait_until(
            [&] {
                std::this_thread::sleep_for(1s);
                run_command("xdotool search --onlyvisible --name '^Halyx$' mousemove --window %1 200 300 click 1 "
                            "2>/dev/null");
                return wait_until(under_way, 15s);
            },
            60s));
        ASSERT_TRUE(wait_until([] { return displayed() >= 2; }, 30s)) << "the download shows no notification";
        screenshot(std::string("end-to-end-quit-during-download-") + std::to_string(round) + ".png");

        ASSERT_TRUE(way.quit(app.child.pid)) << tray_menu(app.child.pid);
        EXPECT_EQ(halyx_desktop::testing::wait_exit(app.child.pid, 60s), 0) << app.output;
        app.child.pid = -1;
        app.stop();
        EXPECT_EQ(displayed(), 1) << "the download's notification is still on screen";
        EXPECT_EQ(files_in(staging), std::set<std::string>{});
        EXPECT_EQ(files_in(downloads), std::set<std::string>{});
        // Closed by the program, each round's in its turn.
        const std::string history = run_command("dunstctl history");
        EXPECT_EQ(occurrences(history, "\"Downloading big.bin\""), static_cast<std::size_t>(round)) << history;
    }
}

TEST_F(EndToEnd, ANewAccountIsIntroducedByClicksAndTheTrayOpensTheSettingsWithTheRealState) {
    for (const char* tool : {"xdotool", "xclip"})
        ASSERT_NE(run_command(std::string("command -v ") + tool), "") << tool << " is missing: scripts/install-deps.sh";
    // Only "acct-e2e-user" has been introduced.
    const std::string account = "acct-nadia-novak";
    service.sign_in_on_visit("Nadia Novak");
    start(first);

    // The introduction instead of the main window, greeting by name.
    ASSERT_TRUE(wait_until([] { return window_shown("Welcome to Halyx"); }, 60s)) << first.output;
    std::string text;
    ASSERT_TRUE(wait_until([&] { return (text = copied_text("Welcome to Halyx")).find("Welcome to Halyx, Nadia") !=
                                        std::string::npos; }, 30s))
        << text << first.output;
    EXPECT_FALSE(window_shown("Halyx"));

    // "Continue", "Continue", "Open my workspace": the user's clicks on the screen.
    const struct {
        const char* counter;
        const char* picture;
    } steps[] = {{"01 / 03", "end-to-end-introduction.png"},
                 {"02 / 03", "end-to-end-introduction-workflow.png"},
                 {"03 / 03", "end-to-end-introduction-ready.png"}};
    for (const auto& step : steps) {
        ASSERT_TRUE(wait_until([&] {
            return (text = copied_text("Welcome to Halyx")).find(step.counter) != std::string::npos;
        }, 10s)) << text;
        deselect("Welcome to Halyx");
        std::optional<std::pair<int, int>> button;
        ASSERT_TRUE(wait_until([&] { return (button = primary_button(screenshot(step.picture))).has_value(); }, 10s))
            << "no primary button on " << step.picture;
        click_at(*button);
    }
    EXPECT_NE(text.find("Open my workspace"), std::string::npos) << text;

    // Finished: the account is kept as introduced beside the earlier one, start
    // at sign-in (on by default) is set up, the main window comes forward.
    const fs::path history = home / "data" / "app.halyxware.desktop" / "onboarding.json";
    EXPECT_TRUE(wait_until(
        [&] { return read_text(history) == R"({"completed":["acct-e2e-user","acct-nadia-novak"]})"; }, 20s))
        << read_text(history);
    EXPECT_TRUE(wait_until([] { return window_shown("Halyx") && !window_shown("Welcome to Halyx"); }, 20s));
    EXPECT_TRUE(fs::exists(home / "config" / "autostart" / "app.halyxware.desktop.desktop"));
    ASSERT_TRUE(service.wait_for_open_streams(1, 60s));

    // The tray's "Desktop settings", clicked as a tray host does.
    std::string menu;
    ASSERT_TRUE(wait_until([&] {
        return (menu = tray_menu(first.child.pid)).find("'Notifications connected'") != std::string::npos;
    }, 30s)) << menu;
    ASSERT_TRUE(click_tray_item(first.child.pid, "Desktop settings")) << menu;
    ASSERT_TRUE(wait_until([] { return window_shown("Halyx desktop settings"); }, 20s));
    ASSERT_TRUE(wait_until([&] {
        return (text = copied_text("Halyx desktop settings")).find("Notifications connected") != std::string::npos;
    }, 20s)) << text;
    EXPECT_NE(text.find("Version 0.4.1"), std::string::npos) << text;
    deselect("Halyx desktop settings");
    screenshot("end-to-end-settings.png");

    // The service's pages and both local pages ran in web processes confined by bubblewrap.
    const auto processes = halyx_desktop::testing::web_processes_below(first.child.pid);
    EXPECT_FALSE(processes.empty());
    for (const auto& p : processes) EXPECT_TRUE(p.confined) << "web process " << p.pid << " runs unconfined";
}

namespace {

// The pipes and sockets a process holds above its standard streams, by name
// ("socket:[123]"), which no other descriptor shares.
std::set<std::string> pipes_and_sockets(pid_t pid) {
    std::set<std::string> held;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        if (std::stoi(fd.path().filename().string()) <= 2) continue;
        const std::string name = fs::read_symlink(fd.path(), ec).string();
        if (name.rfind("socket:", 0) == 0 || name.rfind("pipe:", 0) == 0) held.insert(name);
    }
    return held;
}

// The most streams the stand-in had open at once.
int most_open_at_once(const std::vector<std::string>& events) {
    int open = 0, most = 0;
    for (const auto& e : events) most = std::max(most, open += e == "opened" ? 1 : -1);
    return most;
}

}  // namespace

// Installing an update from the settings page: the old run ends as a quit
// ends it (its stream closed at the service, its windows and web processes
// gone, none left behind as a zombie), then the new program starts in the
// same process with none of the old one's pipes or sockets, and connects.
TEST_F(EndToEnd, AnInstalledUpdateStartsOnlyOnceTheOldRunHasEndedAndInheritsNothingOfIt) {
    if (fs::path(HALYX_E2E_UPDATE_KEY_DIR).empty())
        GTEST_SKIP() << "this build made no update key (the minisign command is missing)";
    for (const char* tool : {"xdotool", "xclip"})
        ASSERT_NE(run_command(std::string("command -v ") + tool), "") << tool << " is missing: scripts/install-deps.sh";
    // A copy the update may replace; the package starts the build's program again.
    const fs::path program = home / "halyx-desktop";
    fs::copy_file(HALYX_E2E_BINARY, program);
    const std::string real = fs::canonical(HALYX_E2E_BINARY).string();
    const std::string package = "#!/bin/sh\nexec '" + real + "' \"$@\"\n";
    publish_update(package);

    // A closed connection shows at the stand-in within a fraction of a second.
    service.keep_alive_every(200ms);
    start(first, {program.string()});
    const pid_t pid = first.child.pid;
    ASSERT_TRUE(signs_in_and_connects(0)) << first.output;
    ASSERT_TRUE(wait_until([&] { return click_tray_item(pid, "Desktop settings · Update ready"); }, 60s))
        << tray_menu(pid) << first.output;
    ASSERT_TRUE(wait_until([] { return window_shown("Halyx desktop settings"); }, 20s));
    std::string text;
    ASSERT_TRUE(wait_until([&] {
        return (text = copied_text("Halyx desktop settings")).find("Install update and restart") != std::string::npos;
    }, 20s)) << text;
    deselect("Halyx desktop settings");
    // The install button is the page's last: scrolled to the end, the
    // window's lowest light button.
    run_command("xdotool search --onlyvisible --name '^Halyx desktop settings$' mousemove --window %1 300 400 "
                "click --repeat 40 --delay 20 5");
    const auto settings = window_area("Halyx desktop settings");
    ASSERT_TRUE(settings);
    std::optional<std::pair<int, int>> button;
    ASSERT_TRUE(wait_until(
        [&] { return (button = primary_button(screenshot("end-to-end-install-update.png"), settings)).has_value(); },
        10s));
    const auto held = pipes_and_sockets(pid);
    ASSERT_FALSE(held.empty());
    const std::size_t visits = service.portal_visits().size();
    click_at(*button);

    // The package, now the program's file, started the build's program in the same process.
    ASSERT_TRUE(wait_until([&] {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string() == real;
    }, 60s)) << first.output;
    EXPECT_EQ(read_text(program), package);
    // The new run's stream opens after the old one closed.
    ASSERT_TRUE(wait_until([&] { return std::ranges::count(service.stream_events(), "opened") == 2; }, 60s))
        << first.output;
    const auto events = service.stream_events();
    EXPECT_EQ(most_open_at_once(events), 1) << "the old stream was still open when the new one opened";
    EXPECT_EQ(events, (std::vector<std::string>{"opened", "closed", "opened"}));
    const auto now_held = pipes_and_sockets(pid);
    for (const auto& name : held) EXPECT_EQ(now_held.count(name), 0u) << name << " passed to the new run";
    EXPECT_TRUE(wait_until([&] {
        for (const auto& p : halyx_desktop::testing::descendants(pid))
            if (p.state == 'Z') return false;
        return true;
    }, 10s)) << "a process of the old run is left as a zombie";
    // Its main window shows the service's page again.
    ASSERT_TRUE(signs_in_and_connects(visits)) << first.output;
    ASSERT_TRUE(wait_until([] { return window_shown("Halyx"); }, 30s));
    std::this_thread::sleep_for(2s);  // let the page draw for the picture
    screenshot("end-to-end-after-restart.png");
}

// Where bubblewrap is missing, or cannot make its namespaces here (a stock
// Ubuntu 24.04 restricts unprivileged user namespaces; some containers forbid
// them), the program still starts and shows its pages, unconfined, and
// standard error says why once.
TEST_F(EndToEnd, WhereBubblewrapCannotConfinePagesTheyRunUnconfinedAndStandardErrorSaysWhyOnce) {
    if (run_command("unshare --mount true 2>/dev/null && echo yes") != "yes\n")
        GTEST_SKIP() << "replacing /usr/bin/bwrap takes a mount namespace of the test's own (root)";
    const struct {
        const char* name;
        const char* content;
        fs::perms mode;
        const char* said;
    } cases[] = {
        {"missing", "", fs::perms::owner_read | fs::perms::owner_write,
         "Web pages run without their sandbox: /usr/bin/bwrap is missing\n"},
        // What bubblewrap answers where the user namespace it makes may not map the user.
        {"refusing", "#!/bin/sh\necho 'bwrap: setting up uid map: Permission denied' >&2\nexit 1\n",
         fs::perms::owner_all,
         "Web pages run without their sandbox: bubblewrap cannot make its namespaces here "
         "(bwrap: setting up uid map: Permission denied)\n"},
        // One that never answers holds up the start for the probe's five seconds only.
        {"hanging", "#!/bin/sh\nexec sleep 600\n", fs::perms::owner_all,
         "Web pages run without their sandbox: bubblewrap cannot make its namespaces here "
         "(it did not finish within 5 seconds)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path stand_in = home / (std::string(c.name) + "-bwrap");
        std::ofstream(stand_in) << c.content;
        fs::permissions(stand_in, c.mode);
        // In a mount namespace of its own, where /usr/bin/bwrap is the stand-in.
        start(first, {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                      "mount --bind \"$1\" /usr/bin/bwrap && exec \"$0\"", HALYX_E2E_BINARY, stand_in.string()});
        const std::size_t visits = service.portal_visits().size();
        ASSERT_TRUE(signs_in_and_connects(visits)) << first.output;
        EXPECT_TRUE(wait_until([] { return window_shown("Halyx"); }, 20s)) << first.output;
        const auto processes = halyx_desktop::testing::web_processes_below(first.child.pid);
        EXPECT_FALSE(processes.empty());
        for (const auto& p : processes) EXPECT_FALSE(p.confined) << p.pid;
        const auto ended = halyx_desktop::testing::wait_exit(first.child.pid, 0ms);
        if (ended) first.child.pid = -1;
        first.stop();
        EXPECT_FALSE(ended) << "the program ended with status " << *ended << ": " << first.output;
        EXPECT_EQ(occurrences(first.output, c.said), 1u) << first.output;
        EXPECT_EQ(occurrences(first.output, "run without their sandbox"), 1u) << first.output;
        service.end_streams();
        ASSERT_TRUE(service.wait_for_open_streams(0, 30s));
    }
}

// Started with a runtime directory (XDG_RUNTIME_DIR) or a display authority
// (XAUTHORITY) the sandbox cannot use, the program still shows its page and
// keeps running: with the cache directory in the runtime directory's place,
// and the home directory's display authority, its pages stay confined, and
// standard error says what was set aside; where no such stand-in is any
// better, the pages run unconfined and standard error says why. Before, the
// sandbox failed to start a web process and WebKit ended the program
// (SIGTRAP, status 133). "Another user's" holds for an ordinary user: as
// root, the program runs as one in a user namespace of its own.
TEST_F(EndToEnd, ARuntimeDirectoryOrDisplayAuthorityTheSandboxCannotUseDoesNotEndTheProgram) {
    const fs::path file = home / "a-file";
    std::ofstream(file) << "not a directory";
    const fs::path others = home / "others";
    fs::create_directories(others);
    fs::permissions(others, fs::perms::owner_all);
    const bool owned_by_another = ::chown(others.c_str(), 65534, 65534) == 0;
    const bool user_namespaces =
        run_command("unshare --user --map-user=1000 --map-group=1000 true 2>/dev/null && echo yes") == "yes\n";
    const std::string cache = (home / "cache").string();
    const std::vector<std::string> as_user = {"/usr/bin/unshare", "--user", "--map-user=1000", "--map-group=1000"};
    const struct {
        const char* name;
        std::vector<std::string> prefix;
        std::vector<std::string> env;
        std::string said;
        bool confined;
    } cases[] = {
        {"runtime directory is a file", {}, {"XDG_RUNTIME_DIR=" + file.string()},
         "XDG_RUNTIME_DIR is not used: " + file.string() + " is not a directory; runtime files go to " + cache + "\n",
         true},
        {"runtime directory is another user's", as_user, {"XDG_RUNTIME_DIR=" + others.string()},
         "XDG_RUNTIME_DIR is not used: " + others.string() + " belongs to another user; runtime files go to " + cache +
             "\n",
         true},
        {"display authority behind a file", {}, {"XAUTHORITY=" + (file / "Xauthority").string()},
         "XAUTHORITY is not used: " + (file / "Xauthority").string() + " cannot be reached (Not a directory)\n", true},
        // The cache directory is another user's too: nothing better to use.
        {"no runtime directory to use", {}, {"XDG_RUNTIME_DIR=" + file.string(), "XDG_CACHE_HOME=" + others.string()},
         "Web pages run without their sandbox: the runtime directory " + file.string() + " is not a directory\n",
         false},
        // Nor is the home directory's display authority within reach.
        {"no display authority to use", {},
         {"XAUTHORITY=" + (file / "Xauthority").string(), "HOME=" + (file / "home").string()},
         "Web pages run without their sandbox: the display authority " + (file / "home" / ".Xauthority").string() +
             " cannot be reached (Not a directory)\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!owned_by_another &&
            std::ranges::any_of(c.env, [&](const std::string& e) { return e.ends_with("=" + others.string()); })) {
            std::printf("skipped \"%s\": cannot give a directory to another user here\n", c.name);
            continue;
        }
        if (!c.prefix.empty() && !user_namespaces) {
            std::printf("skipped \"%s\": cannot run as an ordinary user in a user namespace here\n", c.name);
            continue;
        }
        std::vector<std::string> command = c.prefix;
        command.push_back("/usr/bin/env");
        command.insert(command.end(), c.env.begin(), c.env.end());
        command.push_back(HALYX_E2E_BINARY);
        const std::size_t visits = service.portal_visits().size();
        start(first, command);
        std::optional<int> ended;
        const auto running = [&] {
            if (!ended) ended = halyx_desktop::testing::wait_exit(first.child.pid, 0ms);
            return !ended;
        };
        // A program that ends is seen at once.
        if (wait_until([&] { return !running() || signed_in_since(visits); }, 60s) && running()) {
            EXPECT_TRUE(service.wait_for_open_streams(1, 60s));
            EXPECT_TRUE(wait_until([] { return window_shown("Halyx"); }, 20s));
            std::this_thread::sleep_for(1s);  // let the page draw for the picture
            screenshot(std::string("end-to-end-runtime-") + (c.confined ? "confined" : "unconfined") + ".png");
            const auto processes = halyx_desktop::testing::web_processes_below(first.child.pid);
            EXPECT_FALSE(processes.empty());
            for (const auto& p : processes) EXPECT_EQ(p.confined, c.confined) << p.pid;
        }
        const bool ran_on = running();
        if (!ran_on) first.child.pid = -1;
        first.stop();
        EXPECT_TRUE(ran_on) << "the program ended with status " << ended.value_or(-1) << ": " << first.output;
        EXPECT_EQ(occurrences(first.output, c.said), 1u) << first.output;
        EXPECT_EQ(occurrences(first.output, "run without their sandbox"), c.confined ? 0u : 1u) << first.output;
        service.end_streams();
        ASSERT_TRUE(service.wait_for_open_streams(0, 30s));
    }
}

// An accessibility bus address left over from an earlier session names a
// socket that is gone: the program starts and signs in all the same, its
// pages in the sandbox.
TEST_F(EndToEnd, AnAccessibilityBusAddressThatIsGoneDoesNotEndTheProgram) {
    start(first, {"/usr/bin/env", "AT_SPI_BUS_ADDRESS=unix:path=" + (home / "gone" / "at-spi-bus").string(),
                  HALYX_E2E_BINARY});
    ASSERT_TRUE(signs_in_and_connects(0)) << first.output;
    const auto processes = halyx_desktop::testing::web_processes_below(first.child.pid);
    EXPECT_FALSE(processes.empty());
    for (const auto& p : processes) EXPECT_TRUE(p.confined) << p.pid;
}

// A launcher or a shell may start the program with a PATH of its own, one
// without the system's programs: the pages are confined all the same.
TEST_F(EndToEnd, AStartWithAPathOfItsOwnKeepsThePagesConfined) {
    start(first, {"/usr/bin/env", "PATH=/nonexistent", HALYX_E2E_BINARY});
    ASSERT_TRUE(signs_in_and_connects(0)) << first.output;
    const auto processes = halyx_desktop::testing::web_processes_below(first.child.pid);
    EXPECT_FALSE(processes.empty());
    for (const auto& p : processes) EXPECT_TRUE(p.confined) << p.pid;
    first.stop();
    EXPECT_EQ(occurrences(first.output, "run without their sandbox"), 0u) << first.output;
}

// Started while the service cannot be reached, the main window shows the web
// view's error page. Once the service answers again the notification
// connection comes back, and with it the window's page, with nothing done by
// the user. A page the service sent is not loaded again by this.
TEST_F(EndToEnd, AMainWindowStartedWhileTheServiceIsDownShowsItsPageOnceTheConnectionIsBack) {
    for (const char* tool : {"xdotool", "xclip"})
        ASSERT_NE(run_command(std::string("command -v ") + tool), "") << tool << " is missing: scripts/install-deps.sh";
    // A first run signs in; the next one keeps the sign-in.
    start(first);
    ASSERT_TRUE(signs_in_and_connects(0)) << first.output;
    first.stop();
    service.end_streams();
    ASSERT_TRUE(service.wait_for_open_streams(0, 30s));
    service.stop();

    start(second);
    std::string text;
    ASSERT_TRUE(wait_until([&] { return (text = copied_text("Halyx")).find("Could not connect") != std::string::npos; },
                           60s))
        << text << second.output;
    deselect("Halyx");
    screenshot("end-to-end-service-down.png");

    const std::size_t visits_before = service.portal_visits().size();
    ASSERT_EQ(service.start(HALYX_DEV_CERT_DIR, HALYX_E2E_PORT), "");
    ASSERT_TRUE(service.wait_for_open_streams(1, 60s)) << second.output;
    // The sign-in address, which takes the signed-in account on to the portal.
    EXPECT_TRUE(wait_until([&] { return service.portal_visits().size() > visits_before; }, 30s))
        << "the window kept its error page after the connection came back";
    ASSERT_TRUE(wait_until([&] { return (text = copied_text("Halyx")).find("Could not connect") == std::string::npos &&
                                        !text.empty(); }, 20s))
        << text;
    deselect("Halyx");
    screenshot("end-to-end-service-back.png");

    // Connected again later: the page the service sent stays as it is.
    const std::size_t visits_after = service.portal_visits().size();
    service.end_streams();
    ASSERT_TRUE(wait_until([&] { return service.open_streams() == 0; }, 10s));
    ASSERT_TRUE(service.wait_for_open_streams(1, 30s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(service.portal_visits().size(), visits_after);
}

namespace {

// Waits until the window's page shows the text; text is what it showed
// last. A click beside the page first, so that select all takes the page
// rather than a form field that has the focus.
bool page_shows(const std::string& title, const std::string& wanted, std::string& text,
                std::chrono::seconds limit) {
    return wait_until([&] {
        deselect(title);
        return (text = copied_text(title)).find(wanted) != std::string::npos;
    }, limit);
}

std::size_t sign_in_requests(halyx_standin::StandIn& service) {
    return static_cast<std::size_t>(std::ranges::count(service.requests(), std::string("GET /sign-in")));
}

}  // namespace

bool EndToEnd::starts_signed_out_on_the_error_page() {
    for (const char* tool : {"xdotool", "xclip"})
        if (run_command(std::string("command -v ") + tool).empty()) {
            ADD_FAILURE() << tool << " is missing: scripts/install-deps.sh";
            return false;
        }
    service.stop();
    start_signed_out();
    std::string text;
    if (page_shows("Halyx", "Could not connect", text, 60s)) return true;
    ADD_FAILURE() << text;
    return false;
}

// A first start while the service cannot be reached: nothing is signed in,
// so no notification connection comes back to bring the page. The main
// window loads the sign-in page by itself once the service answers, with
// nothing done by the user.
TEST_F(EndToEnd, AFirstStartWhileTheServiceIsDownShowsTheSignInPageOnceItAnswers) {
    ASSERT_TRUE(starts_signed_out_on_the_error_page());
    std::this_thread::sleep_for(10s);

    ASSERT_EQ(service.start(HALYX_DEV_CERT_DIR, HALYX_E2E_PORT), "");
    EXPECT_TRUE(wait_until([&] { return sign_in_requests(service) > 0; }, 60s))
        << "the window kept its error page after the service came back";
    std::string text;
    ASSERT_TRUE(page_shows("Halyx", "Sign in to Halyx", text, 20s)) << text;
    // A click soon after page_shows' own would be a double click, which
    // keeps the selection.
    std::this_thread::sleep_for(1s);
    deselect("Halyx");
    std::this_thread::sleep_for(500ms);
    screenshot("end-to-end-first-start-service-back.png");
}

// What the service sent stays, even an HTTP error page: the main window
// never loads it again by itself.
TEST_F(EndToEnd, AnErrorPageTheServiceSentIsNotLoadedAgain) {
    for (const char* tool : {"xdotool", "xclip"})
        ASSERT_NE(run_command(std::string("command -v ") + tool), "") << tool << " is missing: scripts/install-deps.sh";
    service.answer_everything_with(503);
    start_signed_out();
    std::string text;
    ASSERT_TRUE(page_shows("Halyx", "Service unavailable", text, 60s)) << text << first.output;
    // Well past the first waits before a failed page is loaded again (2 and 4 seconds).
    std::this_thread::sleep_for(8s);
    EXPECT_EQ(sign_in_requests(service), 1u) << ::testing::PrintToString(service.requests());
}

// Hidden while its page failed, the main window makes no request, however
// long the service has been back; opened again from the tray, it shows its
// page at once.
TEST_F(EndToEnd, AMainWindowHiddenOnAFailedPageLoadsNothingUntilItIsOpenedAgain) {
    ASSERT_TRUE(starts_signed_out_on_the_error_page());
    // The application menu's Halyx > Hide, from the keyboard. Typed apart
    // from the window search, so that the keys go through the X server,
    // which then knows Return was let go.
    run_command("xdotool search --onlyvisible --name '^Halyx$' windowfocus --sync");
    run_command("xdotool key --delay 200 F10 Down Down Return");
    ASSERT_TRUE(wait_until([] { return !window_shown("Halyx"); }, 10s));

    ASSERT_EQ(service.start(HALYX_DEV_CERT_DIR, HALYX_E2E_PORT), "");
    std::this_thread::sleep_for(10s);  // past the waits of 2, 4 and 8 seconds
    EXPECT_EQ(sign_in_requests(service), 0u) << "the hidden window loaded its page";

    ASSERT_TRUE(click_tray_item(first.child.pid, "Open Halyx")) << tray_menu(first.child.pid);
    EXPECT_TRUE(wait_until([&] { return sign_in_requests(service) == 1; }, 10s));
    std::string text;
    ASSERT_TRUE(page_shows("Halyx", "Sign in to Halyx", text, 20s)) << text;
}
