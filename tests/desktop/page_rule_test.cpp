// The main window's rule against what a page and the frames it embeds do by
// themselves: no file is saved and no address handed on without the user.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "desktop_app.h"
#include "pump.h"
#include "test_pages.h"

#include "desktop/windows.h"
#include "shell/gtk/gtk_windows.h"
#include "support/files.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace halyx_desktop;
using namespace std::chrono_literals;
using halyx_desktop::testing::evaluate;
using halyx_desktop::testing::on_desktop;
using halyx_desktop::testing::once_told;
using halyx_desktop::testing::PageServer;
using halyx_desktop::testing::pump_for;
using halyx_desktop::testing::pump_until;
using halyx_desktop::testing::read_text;
using halyx_desktop::testing::record_opened_addresses;
using halyx_desktop::testing::run_command;
using halyx_desktop::testing::save_screenshot;
using halyx_desktop::testing::TempDir;
using halyx_desktop::testing::wait_for;
using shell::gtk::GtkWindows;

namespace {

// A real click of the user's on the main window's page, at a point of the
// web view.
void click_page_at(GtkWindows& windows, int x, int y) {
    int at_x = 0, at_y = 0;
    ASSERT_TRUE(gtk_widget_translate_coordinates(GTK_WIDGET(windows.web_view("main")), windows.toplevel("main"), x,
                                                 y, &at_x, &at_y));
    run_command("xdotool search --onlyvisible --name '^Halyx$' mousemove --window %1 " + std::to_string(at_x) + " " +
                std::to_string(at_y) + " click 1");
}

// The user's Downloads folder, empty, for files a page saves.
fs::path downloads_folder(const TempDir& temp) {
    const fs::path downloads = temp.path() / "downloads";
    fs::create_directories(downloads);
    std::ofstream(temp.path() / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
    EXPECT_EQ(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), downloads.string());
    return downloads;
}

std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

std::size_t lines_of(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Two blocks to click on top of a page, 120 pixels high each.
std::string two_links(const std::string& first, const std::string& second,
                      const std::string& first_attributes = "") {
    return "<body style='margin:0;font:20px sans-serif'>"
           "<a id=first " + first_attributes + " href='" + first +
           "' style='display:block;height:120px;background:#1d5c8c;color:white'>first</a>"
           "<a id=second href='" + second + "' style='display:block;height:120px;background:#5c1d8c;color:white'>second</a>";
}

// A frame 400 by 200 pixels, below whatever comes before it.
std::string frame_of(const std::string& address) {
    return "<iframe src='" + address + "' style='display:block;width:400px;height:200px;border:0'></iframe>";
}

// The main window, built on the service's page at the address.
void show_main_window(shell::App& app, const std::string& address) {
    auto start = url::parse(address);
    ASSERT_TRUE(start);
    ASSERT_TRUE(build_main_window(app, *start, url::origin_of(*start), true));
}

}  // namespace

// A frame of another origin asks for files every way it can (a frame of its
// own, a download link it clicks by script, moving itself and the whole page
// to a file), and so does the service's own script: none is saved. What the
// user clicks in the service's own page is saved in the Downloads folder, as
// a browser would.
TEST(PageRule, NoFileIsSavedThatTheUserDidNotAskForInTheServicesOwnPage) {
    ASSERT_NE(run_command("command -v xdotool"), "") << "xdotool is missing: scripts/install-deps.sh";
    TempDir temp;
    ASSERT_TRUE(record_opened_addresses(temp.path(), temp.path() / "opened"))
        << "run this test in a process of its own";
    const fs::path downloads = temp.path() / "downloads";
    fs::create_directories(downloads);
    std::ofstream(temp.path() / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
    ASSERT_EQ(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), downloads.string());

    PageServer service({});
    PageServer elsewhere({});
    elsewhere.pages["/hostile"] =
        "<iframe src='/files/nested-frame.txt'></iframe><a id=save download href='/files/frame-link.txt'>save</a>"
        "<script>setTimeout(function () { document.getElementById('save').click(); }, 100);"
        "setTimeout(function () { top.location = '" + service.origin() + "/files/top-moved.txt'; }, 300);"
        "setTimeout(function () { location.href = '/files/frame-moved.txt'; }, 500);</script>";
    service.pages["/"] = two_links("/files/report.csv", "/export", "download") +
                         "<iframe src='" + elsewhere.origin() + "/hostile'></iframe>"
                         "<script>setTimeout(function () { document.getElementById('first').click(); }, 150);" +
                         // once the frame's move of the page reached the server
                         once_told("/go", "location.href = '/files/page-script.txt';") + "</script></body>";
    service.redirects["/export"] = "/files/export.csv";

    on_desktop([&](shell::App& app, GtkWindows& windows) {
        auto start = url::parse(service.origin() + "/");
        ASSERT_TRUE(start);
        ASSERT_TRUE(build_main_window(app, *start, url::origin_of(*start), true));
        // Every one of them was asked of its server, and nothing was saved.
        ASSERT_TRUE(pump_until([&] {
            return elsewhere.times("/files/nested-frame.txt") && elsewhere.times("/files/frame-moved.txt") &&
                   service.times("/files/top-moved.txt");
        }, 20s)) << elsewhere.times("/files/nested-frame.txt") << elsewhere.times("/files/frame-moved.txt")
                 << service.times("/files/top-moved.txt");
        service.pages["/go"] = "go";
        ASSERT_TRUE(pump_until([&] { return service.times("/files/page-script.txt") > 0; }, 20s));
        pump_for(1500ms);
        EXPECT_EQ(files_in(downloads), std::set<std::string>{});
        EXPECT_EQ(windows.url("main"), service.origin() + "/");

        // The user's clicks: a download link, and a link the server answers
        // with a file after a redirect.
        click_page_at(windows, 40, 40);
        EXPECT_TRUE(pump_until([&] { return files_in(downloads).count("report.csv") > 0; }, 20s));
        click_page_at(windows, 40, 160);
        EXPECT_TRUE(pump_until([&] { return files_in(downloads).count("export.csv") > 0; }, 20s));
        pump_for(500ms);
        save_screenshot(windows.toplevel("main"), "main-window-downloads.png");
    });
    EXPECT_EQ(files_in(downloads), (std::set<std::string>{"export.csv", "report.csv"}));
    EXPECT_EQ(read_text(downloads / "report.csv"), "saved report.csv\n");
    EXPECT_EQ(read_text(temp.path() / "opened"), "");
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
}

// A frame of another origin that keeps moving the whole page elsewhere (and
// back to the service, to start afresh) hands one address to the system's
// handler, not one each time. The user's clicks hand on each of theirs, and a
// page the window loads gives its own script one again.
TEST(PageRule, WhatAPageDoesByItselfHandsOneAddressOnAndEachClickItsOwn) {
    ASSERT_NE(run_command("command -v xdotool"), "") << "xdotool is missing: scripts/install-deps.sh";
    TempDir temp;
    const fs::path opened = temp.path() / "opened";
    ASSERT_TRUE(record_opened_addresses(temp.path(), opened)) << "run this test in a process of its own";

    PageServer service({});
    PageServer elsewhere(std::map<std::string, std::string>{{"/land", "<p>never shown</p>"}});
    elsewhere.pages["/hostile"] =
        "<script>var n = 0; setInterval(function () { n++; top.location = n % 3 == 0 ? '" + service.origin() +
        "/' : '" + elsewhere.origin() + "/land?n=' + n; }, 200);</script>";
    service.pages["/"] = "<p>service</p><iframe src='" + elsewhere.origin() + "/hostile'></iframe>";
    const std::string clicked = elsewhere.origin() + "/clicked";
    service.pages["/calm"] = two_links(clicked, "/calm") + "</body>";
    service.pages["/moving"] = "<script>setTimeout(function () { location.href = '" + elsewhere.origin() +
                               "/moved?1'; }, 200);" +
                               once_told("/go", "location.href = '" + elsewhere.origin() + "/moved?2';") + "</script>";

    on_desktop([&](shell::App& app, GtkWindows& windows) {
        auto start = url::parse(service.origin() + "/");
        ASSERT_TRUE(start);
        ASSERT_TRUE(build_main_window(app, *start, url::origin_of(*start), true));
        // The frame went at it for a while: many moves elsewhere, and several
        // back to the service.
        ASSERT_TRUE(pump_until([&] { return elsewhere.times("/land") >= 8 && service.times("/") >= 3; }, 30s))
            << elsewhere.times("/land") << " " << service.times("/");
        pump_for(500ms);
        EXPECT_EQ(read_text(opened), elsewhere.origin() + "/land?n=1\n");

        // The frame may move the page on before the window's load of /calm
        // comes, which stops that load as in a browser: the window loads it
        // again.
        bool calm = false;
        for (int attempt = 0; attempt < 5 && !calm; ++attempt) {
            ASSERT_TRUE(windows.navigate("main", service.origin() + "/calm"));
            calm = wait_for(windows.web_view("main"),
                            "location.pathname === '/calm' && document.readyState === 'complete'", 5s);
        }
        ASSERT_TRUE(calm);
        pump_for(500ms);
        // Nor did the page the frame moved to in place of the window's.
        const std::string before = read_text(opened);
        EXPECT_EQ(before, elsewhere.origin() + "/land?n=1\n");
        click_page_at(windows, 40, 40);
        EXPECT_TRUE(pump_until([&] { return lines_of(read_text(opened)) == lines_of(before) + 1; }, 20s))
            << read_text(opened);
        click_page_at(windows, 40, 40);
        EXPECT_TRUE(pump_until([&] { return lines_of(read_text(opened)) == lines_of(before) + 2; }, 20s))
            << read_text(opened);
        EXPECT_EQ(read_text(opened), before + clicked + "\n" + clicked + "\n");
        // The page's own script, on a page the window loaded: once.
        ASSERT_TRUE(windows.navigate("main", service.origin() + "/moving"));
        EXPECT_TRUE(pump_until([&] { return elsewhere.times("/moved") == 1; }, 20s));
        service.pages["/go"] = "go";
        EXPECT_TRUE(pump_until([&] { return elsewhere.times("/moved") == 2; }, 20s));
        pump_for(1500ms);
        EXPECT_EQ(read_text(opened), before + clicked + "\n" + clicked + "\n" + elsewhere.origin() + "/moved?1\n");
        EXPECT_EQ(windows.url("main"), service.origin() + "/moving");
    });
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
}

// A page that moves itself while the window loads a page of its own stops
// that load, as in a browser; the page it moved to is the page's doing, and
// gets no hand-on of the window's load.
TEST(PageRule, APageThatStopsTheWindowsOwnLoadWinsNoHandOnByIt) {
    TempDir temp;
    const fs::path opened = temp.path() / "opened";
    ASSERT_TRUE(record_opened_addresses(temp.path(), opened)) << "run this test in a process of its own";

    PageServer service({});
    PageServer elsewhere(std::map<std::string, std::string>{{"/land", "<p>never shown</p>"}});
    const std::string away = "<script>setTimeout(function () { top.location = '" + elsewhere.origin() +
                             "/land?' + location.pathname; }, 100);</script>";
    service.pages["/"] = "<p>first</p>" + away;
    service.pages["/moved"] = "<p>moved</p>" + away;
    service.pages["/own"] = "<p>own</p>";
    service.slow["/own"] = 3000;
    service.pages["/pending"] = "<p>pending</p>";
    service.slow["/pending"] = 3000;
    service.pages["/own-too"] = "<p>own too</p>" + away;
    service.pages["/own-soon"] = "<p>own soon</p>" + away;
    service.pages["/moved-soon"] = "<p>moved soon</p>" + away;

    on_desktop([&](shell::App& app, GtkWindows& windows) {
        auto start = url::parse(service.origin() + "/");
        ASSERT_TRUE(start);
        ASSERT_TRUE(build_main_window(app, *start, url::origin_of(*start), true));
        // The first page spends its hand-on.
        ASSERT_TRUE(pump_until([&] { return elsewhere.times("/land") == 1; }, 20s));
        pump_for(500ms);
        ASSERT_EQ(read_text(opened), elsewhere.origin() + "/land?/\n");

        // The window loads a page of its own; before it comes, the page moves
        // itself, and its next page moves the whole window elsewhere.
        ASSERT_TRUE(windows.navigate("main", service.origin() + "/own"));
        evaluate(windows.web_view("main"), "setTimeout(function () { location.href = '/moved'; }, 300), true");
        ASSERT_TRUE(pump_until([&] { return elsewhere.times("/land") == 2; }, 20s));
        pump_for(4s);  // the window's load would have come by now
        EXPECT_EQ(read_text(opened), elsewhere.origin() + "/land?/\n");
        EXPECT_EQ(windows.url("main"), service.origin() + "/moved");

        // A load of the window's within the page it shows loads no page; the
        // page it moves to next, by itself, is no page of the window's.
        ASSERT_TRUE(windows.navigate("main", service.origin() + "/moved#note"));
        ASSERT_TRUE(wait_for(windows.web_view("main"), "location.hash === '#note'", 10s));
        evaluate(windows.web_view("main"), "location.href = '/moved', true");
        ASSERT_TRUE(pump_until([&] { return elsewhere.times("/land") == 3; }, 20s));
        pump_for(500ms);
        EXPECT_EQ(read_text(opened), elsewhere.origin() + "/land?/\n");

        // The window's own load stops the page's: the window's page has its
        // hand-on.
        evaluate(windows.web_view("main"), "location.href = '/pending', true");
        ASSERT_TRUE(pump_until([&] { return service.times("/pending") == 1; }, 20s));
        ASSERT_TRUE(windows.navigate("main", service.origin() + "/own-too"));
        ASSERT_TRUE(pump_until([&] { return elsewhere.times("/land") == 4; }, 20s));
        pump_for(500ms);
        EXPECT_EQ(read_text(opened), elsewhere.origin() + "/land?/\n" + elsewhere.origin() + "/land?/own-too\n");

        // The page moves itself as soon as the window asked for a load of its
        // own, before WebKit started it, and so takes its place. (Where the
        // window's load wins all the same, its page spends its hand-on, and
        // the window asks again.)
        const auto moved_soon = service.origin() + "/moved-soon";
        bool taken = false;
        for (int attempt = 0; attempt < 5 && !taken; ++attempt) {
            const long lands = elsewhere.times("/land");
            ASSERT_TRUE(windows.navigate("main", service.origin() + "/own-soon"));
            evaluate(windows.web_view("main"), "setTimeout(function () { location.href = '/moved-soon'; }, 0), true");
            ASSERT_TRUE(pump_until([&] { return elsewhere.times("/land") > lands; }, 20s));
            taken = windows.url("main") == moved_soon;
        }
        ASSERT_TRUE(taken);
        pump_for(500ms);
        EXPECT_EQ(read_text(opened).find("/land?/moved-soon"), std::string::npos) << read_text(opened);
    });
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
}

// Real clicks and keys of the user's on the main window. The system's handler
// for addresses writes down each it gets, which only a test process of its
// own can set up.
class PageRuleClicks : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(run_command("command -v xdotool"), "") << "xdotool is missing: scripts/install-deps.sh";
        ASSERT_TRUE(record_opened_addresses(temp.path(), opened)) << "run this test in a process of its own";
    }
    void TearDown() override {
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CONFIG_HOME");
    }

    TempDir temp;
    const fs::path opened = temp.path() / "opened";
};

// One click inside another origin's embed reaches no further than the click:
// the hidden frames its handler makes for the service's files save nothing,
// and neither do its timers that move the whole page to each of them seconds
// later, with no click. The user's own click still saves, also from a server
// that takes its time to answer.
TEST_F(PageRuleClicks, AClickInAnEmbedReachesNoFurtherThanTheClick) {
    const fs::path downloads = downloads_folder(temp);

    PageServer service({});
    PageServer elsewhere({});
    elsewhere.pages["/embed"] =
        "<body style='margin:0;height:100vh;background:#8c5c1d' onclick='ask()'><script>function ask() {"
        " [0, 1, 2, 3].forEach(function (k) { var file = '" + service.origin() + "/files/report-' + k + '.csv';"
        " var f = document.createElement('iframe'); f.style.display = 'none'; f.src = file;"
        " document.body.appendChild(f);"
        " setTimeout(function () { top.location = file; }, 2500 + 400 * k); }); }</script></body>";
    service.pages["/"] = "<body style='margin:0'><a href='/files/slow.csv'"
                         " style='display:block;height:120px;background:#1d5c8c'>slow</a>" +
                         frame_of(elsewhere.origin() + "/embed") + "</body>";
    service.slow["/files/slow.csv"] = 4000;

    on_desktop([&](shell::App& app, GtkWindows& windows) {
        ASSERT_NO_FATAL_FAILURE(show_main_window(app, service.origin() + "/"));
        ASSERT_TRUE(pump_until([&] { return elsewhere.times("/embed") == 1; }, 20s));
        pump_for(500ms);
        click_page_at(windows, 40, 220);
        // Each file was asked for twice, by a frame and by the whole page.
        ASSERT_TRUE(pump_until([&] {
            for (int k = 0; k < 4; ++k)
                if (service.times("/files/report-" + std::to_string(k) + ".csv") < 2) return false;
            return true;
        }, 20s));
        pump_for(1500ms);
        EXPECT_EQ(files_in(downloads), std::set<std::string>{});
        save_screenshot(windows.toplevel("main"), "main-window-click-in-embed.png");

        // The user's click on a link the server answers with a file seconds
        // later: nothing the user asked for expires.
        click_page_at(windows, 40, 40);
        EXPECT_TRUE(pump_until([&] { return !files_in(downloads).empty(); }, 20s));
        EXPECT_EQ(windows.url("main"), service.origin() + "/");
    });
    EXPECT_EQ(files_in(downloads), std::set<std::string>{"slow.csv"});
    EXPECT_EQ(read_text(opened), "");
}

// A click's handler may ask for many windows and many files: the click hands
// one address to the system's handler and saves one file, as a browser opens
// one window per click. It takes nothing from what the page may still do by
// itself.
TEST_F(PageRuleClicks, OneClickHandsOnOneAddressAndSavesOneFile) {
    const fs::path downloads = downloads_folder(temp);

    PageServer service({});
    PageServer elsewhere({});
    const std::string later = elsewhere.origin() + "/later";
    elsewhere.pages["/embed"] =
        "<body style='margin:0;height:100vh;background:#8c5c1d' onclick='ask()'><script>function ask() {"
        " for (var i = 0; i < 20; ++i) window.open('" + elsewhere.origin() + "/popup?' + i);"
        " setTimeout(function () { top.location = '" + later + "'; }, 2500); }</script></body>";
    service.pages["/"] =
        "<body style='margin:0'><a id=a download href='/files/first.csv' style='display:none'></a>"
        "<a id=b download href='/files/second.csv' style='display:none'></a>"
        "<div onclick='a.click(); setTimeout(function () { b.click(); }, 300);'"
        " style='height:120px;background:#1d5c8c'>both</div>" +
        frame_of(elsewhere.origin() + "/embed") + "</body>";

    on_desktop([&](shell::App& app, GtkWindows& windows) {
        ASSERT_NO_FATAL_FAILURE(show_main_window(app, service.origin() + "/"));
        ASSERT_TRUE(pump_until([&] { return elsewhere.times("/embed") == 1; }, 20s));
        pump_for(500ms);
        click_page_at(windows, 40, 40);
        EXPECT_TRUE(pump_until([&] { return !files_in(downloads).empty(); }, 20s));
        pump_for(1500ms);
        EXPECT_EQ(files_in(downloads), std::set<std::string>{"first.csv"});

        click_page_at(windows, 40, 220);
        EXPECT_TRUE(pump_until([&] { return elsewhere.times("/later") == 1; }, 20s));
        pump_for(1500ms);
        // The click's window, and the page's own doing later.
        EXPECT_EQ(read_text(opened), elsewhere.origin() + "/popup?0\n" + later + "\n");
    });
}

// A click on a link inside a frame moves that frame, as in a browser; only a
// click or key that moves the whole page (a link of the page's, a frame's
// link to the top) meets the main window's rule.
TEST_F(PageRuleClicks, AClickInAFrameMovesTheFrameAndAClickThatMovesThePageIsHandedOn) {

    PageServer elsewhere(std::map<std::string, std::string>{{"/top", "<p>never</p>"}, {"/clicked", "<p>never</p>"}});
    const auto block = [](const std::string& link) {
        return "<body style='margin:0'>" + link + "<script>parent.postMessage(location.pathname, '*');</script>";
    };
    elsewhere.pages["/embed"] = block("<a href='/next' style='display:block;height:200px;background:#8c5c1d'>next</a>");
    elsewhere.pages["/next"] =
        block("<a href='/top' target=_top style='display:block;height:200px;background:#5c8c1d'>top</a>");
    const std::string clicked = elsewhere.origin() + "/clicked";
    PageServer service(std::map<std::string, std::string>{
        {"/", "<body style='margin:0'><script>var seen = [];"
              " addEventListener('message', function (e) { seen.push(e.data); });</script>"
              "<a href='" + clicked + "' style='display:block;height:120px;background:#1d5c8c'>away</a>" +
                  frame_of(elsewhere.origin() + "/embed") + "</body>"}});

    on_desktop([&](shell::App& app, GtkWindows& windows) {
        ASSERT_NO_FATAL_FAILURE(show_main_window(app, service.origin() + "/"));
        WebKitWebView* view = windows.web_view("main");
        const auto frame_went = [&] { return evaluate(view, "window.seen ? seen.join(' ') : ''"); };
        ASSERT_TRUE(pump_until([&] { return frame_went() == "/embed"; }, 20s));
        pump_for(300ms);

        click_page_at(windows, 40, 220);
        EXPECT_TRUE(pump_until([&] { return frame_went() == "/embed /next"; }, 20s)) << frame_went();
        pump_for(500ms);
        save_screenshot(windows.toplevel("main"), "main-window-frame-followed-its-link.png");
        EXPECT_EQ(read_text(opened), "");

        click_page_at(windows, 40, 220);
        EXPECT_TRUE(pump_until([&] { return read_text(opened) == elsewhere.origin() + "/top\n"; }, 20s))
            << read_text(opened);
        click_page_at(windows, 40, 40);
        EXPECT_TRUE(pump_until([&] { return lines_of(read_text(opened)) == 2; }, 20s)) << read_text(opened);
        // A key of the user's as well: Enter on the page's link.
        evaluate(view, "document.querySelector('a').focus(), true");
        run_command("xdotool key Return");
        EXPECT_TRUE(pump_until([&] { return lines_of(read_text(opened)) == 3; }, 20s)) << read_text(opened);
        pump_for(800ms);
        EXPECT_EQ(read_text(opened), elsewhere.origin() + "/top\n" + clicked + "\n" + clicked + "\n");
        EXPECT_EQ(windows.url("main"), service.origin() + "/");
        EXPECT_EQ(frame_went(), "/embed /next");
    });
}

// A key held down repeats, but it is one press of the user's: held for two
// seconds on a page whose key handler asks for a window each time, it hands
// one address on. Released and pressed again, it is the user's next input.
// The page spends its own hand-on first, so that each address after it is a
// key's.
TEST_F(PageRuleClicks, AKeyHeldDownIsOnePress) {
    PageServer elsewhere({});
    const std::string own = elsewhere.origin() + "/own";
    PageServer service(std::map<std::string, std::string>{
        {"/", "<body style='margin:0;height:100vh;background:#1d5c8c'><script>var n = 0;"
              " setTimeout(function () { location = '" + own + "'; }, 0);"
              " addEventListener('keydown', function (e) {"
              " if (e.key === 'Enter') window.open('" + elsewhere.origin() + "/key?' + n++); });</script></body>"}});

    on_desktop([&](shell::App& app, GtkWindows& windows) {
        ASSERT_NO_FATAL_FAILURE(show_main_window(app, service.origin() + "/"));
        WebKitWebView* view = windows.web_view("main");
        ASSERT_TRUE(pump_until([&] { return read_text(opened) == own + "\n"; }, 20s)) << read_text(opened);
        pump_for(500ms);
        run_command("xdotool keydown Return sleep 2 keyup Return");
        // The key repeated, and each repeat reached the page's handler.
        ASSERT_TRUE(pump_until([&] { return evaluate(view, "n > 2") == true; }, 20s));
        pump_for(1500ms);
        const std::string asked = evaluate(view, "String(n)");
        EXPECT_EQ(read_text(opened), own + "\n" + elsewhere.origin() + "/key?0\n") << "the page asked " << asked << " times";

        run_command("xdotool key Return");
        EXPECT_TRUE(pump_until([&] { return lines_of(read_text(opened)) == 3; }, 20s)) << read_text(opened);
        pump_for(800ms);
        EXPECT_EQ(lines_of(read_text(opened)), 3u) << read_text(opened);
        EXPECT_EQ(windows.url("main"), service.origin() + "/");
    });
}
