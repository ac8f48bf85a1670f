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
using halyx_desktop::testing::on_desktop;
using halyx_desktop::testing::PageServer;
using halyx_desktop::testing::pump_for;
using halyx_desktop::testing::pump_until;
using halyx_desktop::testing::read_text;
using halyx_desktop::testing::record_opened_addresses;
using halyx_desktop::testing::run_command;
using halyx_desktop::testing::save_screenshot;
using halyx_desktop::testing::TempDir;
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
                         "<script>setTimeout(function () { document.getElementById('first').click(); }, 150);"
                         "setTimeout(function () { location.href = '/files/page-script.txt'; }, 700);</script></body>";
    service.redirects["/export"] = "/files/export.csv";

    on_desktop([&](shell::App& app, GtkWindows& windows) {
        auto start = url::parse(service.origin() + "/");
        ASSERT_TRUE(start);
        ASSERT_TRUE(build_main_window(app, *start, url::origin_of(*start), true));
        // Every one of them was asked of its server, and nothing was saved.
        ASSERT_TRUE(pump_until([&] {
            return elsewhere.times("/files/nested-frame.txt") && elsewhere.times("/files/frame-moved.txt") &&
                   service.times("/files/top-moved.txt") && service.times("/files/page-script.txt");
        }, 20s));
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
                               "/moved?1'; }, 200); setTimeout(function () { location.href = '" + elsewhere.origin() +
                               "/moved?2'; }, 700);</script>";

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

        ASSERT_TRUE(windows.navigate("main", service.origin() + "/calm"));
        ASSERT_TRUE(pump_until([&] { return windows.url("main") == service.origin() + "/calm"; }));
        pump_for(500ms);
        const std::string before = read_text(opened);
        click_page_at(windows, 40, 40);
        EXPECT_TRUE(pump_until([&] { return lines_of(read_text(opened)) == 2; }, 20s)) << read_text(opened);
        click_page_at(windows, 40, 40);
        EXPECT_TRUE(pump_until([&] { return lines_of(read_text(opened)) == 3; }, 20s)) << read_text(opened);
        EXPECT_EQ(read_text(opened), before + clicked + "\n" + clicked + "\n");
        // The page's own script, on a page the window loaded: once.
        ASSERT_TRUE(windows.navigate("main", service.origin() + "/moving"));
        EXPECT_TRUE(pump_until([&] { return elsewhere.times("/moved") == 2; }, 20s));
        pump_for(1500ms);
        EXPECT_EQ(read_text(opened), before + clicked + "\n" + clicked + "\n" + elsewhere.origin() + "/moved?1\n");
        EXPECT_EQ(windows.url("main"), service.origin() + "/moving");
    });
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
}
