// A window whose web process ends (a crash in the engine, the kernel's
// out-of-memory killer) shows its page again by itself.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "desktop_app.h"
#include "pump.h"
#include "test_pages.h"

#include "desktop/windows.h"
#include "shell/gtk/gtk_windows.h"
#include "shell/gtk/page_recovery.h"
#include "support/files.h"

namespace fs = std::filesystem;
using namespace halyx_desktop;
using namespace std::chrono_literals;
using halyx_desktop::testing::evaluate;
using halyx_desktop::testing::kill_web_processes;
using halyx_desktop::testing::occurrences;
using halyx_desktop::testing::on_desktop;
using halyx_desktop::testing::PageServer;
using halyx_desktop::testing::pump_for;
using halyx_desktop::testing::pump_until;
using halyx_desktop::testing::read_text;
using halyx_desktop::testing::record_opened_addresses;
using halyx_desktop::testing::save_screenshot;
using halyx_desktop::testing::TempDir;
using halyx_desktop::testing::wait_for;
using shell::gtk::GtkWindows;

namespace {

// The pages a web view has finished loading so far.
struct Loads {
    int finished = 0;
    explicit Loads(WebKitWebView* view) {
        g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                             if (event == WEBKIT_LOAD_FINISHED) ++static_cast<Loads*>(data)->finished;
                         }),
                         this);
    }
};

// The page is back, as a page loaded afresh: no mark of the one before.
const char* kFreshPage = "document.readyState === 'complete' && window.mark === undefined";

void mark_pages(std::initializer_list<WebKitWebView*> views) {
    for (WebKitWebView* view : views) evaluate(view, "window.mark = 1, true");
}

std::string said(const std::string& label, const std::string& what) {
    return "The page of the window \"" + label + "\" crashed; it loads again " + what + "\n";
}

}  // namespace

TEST(PageRecovery, AWindowWhoseWebProcessEndsLoadsItsPageAgain) {
    PageServer service(std::map<std::string, std::string>{{"/", "<p style='font:40px sans-serif'>service page</p>"}});
    on_desktop([&](shell::App& app, GtkWindows& windows) {
        auto start = url::parse(service.origin() + "/");
        ASSERT_TRUE(start);
        ASSERT_TRUE(build_main_window(app, *start, url::origin_of(*start), true));
        open_settings_window(app);
        WebKitWebView* main = windows.web_view("main");
        WebKitWebView* settings = windows.web_view("settings");
        ASSERT_TRUE(main && settings);
        ASSERT_TRUE(wait_for(main, "document.readyState === 'complete'"));
        ASSERT_TRUE(wait_for(settings, "document.readyState === 'complete'"));
        Loads main_loads(main), settings_loads(settings);

        // Both shown: each loads its page again in seconds, and says so once.
        mark_pages({main, settings});
        int main_before = main_loads.finished, settings_before = settings_loads.finished;
        ::testing::internal::CaptureStderr();
        ASSERT_GE(kill_web_processes(), 2);
        EXPECT_TRUE(pump_until(
            [&] { return main_loads.finished > main_before && settings_loads.finished > settings_before; }, 20s));
        EXPECT_TRUE(wait_for(main, std::string(kFreshPage) + " && document.body.innerText.includes('service page')"));
        EXPECT_TRUE(wait_for(settings, kFreshPage));
        std::string stderr_text = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(occurrences(stderr_text, said("main", "in 2 seconds")), 1u) << stderr_text;
        EXPECT_EQ(occurrences(stderr_text, said("settings", "in 2 seconds")), 1u) << stderr_text;
        pump_for(2s);  // the new web process's first picture
        save_screenshot(windows.toplevel("settings"), "settings-after-its-web-process-ended.png");
        save_screenshot(windows.toplevel("main"), "main-window-after-its-web-process-ended.png");

        // Ending again straight away: a longer wait, not a tight loop.
        mark_pages({main, settings});
        main_before = main_loads.finished;
        settings_before = settings_loads.finished;
        ::testing::internal::CaptureStderr();
        ASSERT_GE(kill_web_processes(), 2);
        EXPECT_TRUE(pump_until(
            [&] { return main_loads.finished > main_before && settings_loads.finished > settings_before; }, 20s));
        stderr_text = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(occurrences(stderr_text, said("main", "in 4 seconds")), 1u) << stderr_text;
        EXPECT_TRUE(wait_for(main, kFreshPage));

        // Hidden: nothing is loaded until the window is shown again.
        ASSERT_TRUE(windows.hide("main"));
        pump_for(500ms);
        main_before = main_loads.finished;
        ::testing::internal::CaptureStderr();
        ASSERT_GE(kill_web_processes(), 1);
        pump_for(10s);
        stderr_text = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(occurrences(stderr_text, said("main", "when the window is shown")), 1u) << stderr_text;
        EXPECT_EQ(main_loads.finished, main_before);
        ASSERT_TRUE(windows.show("main"));
        EXPECT_TRUE(pump_until([&] { return main_loads.finished > main_before; }, 20s));
        EXPECT_TRUE(wait_for(main, kFreshPage));
        g_signal_handlers_disconnect_by_data(main, &main_loads);
        g_signal_handlers_disconnect_by_data(settings, &settings_loads);
    });
}

// Hidden and unloaded, the page is dropped a moment later; shown again before
// that, the window keeps its page. If its web process ended meanwhile, that
// page is loaded again.
TEST(PageRecovery, AWindowShownBeforeItsDropLoadsAgainAPageWhoseProcessEnded) {
    PageServer service(std::map<std::string, std::string>{{"/", "<p>service page</p>"}});
    on_desktop([&](shell::App& app, GtkWindows& windows) {
        auto start = url::parse(service.origin() + "/");
        ASSERT_TRUE(start);
        ASSERT_TRUE(build_main_window(app, *start, url::origin_of(*start), true));
        WebKitWebView* main = windows.web_view("main");
        ASSERT_TRUE(wait_for(main, "document.readyState === 'complete'"));
        Loads loads(main);
        mark_pages({main});
        ASSERT_TRUE(windows.hide("main"));
        ASSERT_TRUE(windows.unload("main"));
        ASSERT_GE(kill_web_processes(), 1);
        pump_for(300ms);
        ASSERT_TRUE(windows.show("main"));
        EXPECT_TRUE(pump_until([&] { return loads.finished > 0; }, 20s));
        EXPECT_TRUE(wait_for(main, std::string(kFreshPage) + " && document.body.innerText.includes('service page')"));
        g_signal_handlers_disconnect_by_data(main, &loads);
    });
}

// A frame whose server redirects it to a file: address crashes WebKit's web
// process on every load of the page. The window loads it again less and less
// often, never in a tight loop.
TEST(PageRecovery, APageThatKeepsCrashingIsLoadedAgainLessAndLessOften) {
    PageServer elsewhere(std::map<std::string, std::string>{{"/embed", "<iframe src='/to-file'></iframe>"}});
    elsewhere.redirects["/to-file"] = "file:///etc/hostname";
    PageServer service(std::map<std::string, std::string>{
        {"/", "<p>service page</p><iframe src='" + elsewhere.origin() + "/embed'></iframe>"}});
    on_desktop([&](shell::App& app, GtkWindows& windows) {
        auto start = url::parse(service.origin() + "/");
        ASSERT_TRUE(start);
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(build_main_window(app, *start, url::origin_of(*start), true));
        // The first end, and the loads again after 2 and 4 seconds, each
        // ending the same way.
        const auto crashes = [&] { return elsewhere.times("/to-file"); };
        EXPECT_TRUE(pump_until([&] { return crashes() >= 3; }, 30s)) << crashes();
        pump_for(3s);
        const std::string stderr_text = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(crashes(), 3) << "loaded again sooner than it waits";
        EXPECT_EQ(occurrences(stderr_text, said("main", "in 2 seconds")), 1u) << stderr_text;
        EXPECT_EQ(occurrences(stderr_text, said("main", "in 4 seconds")), 1u) << stderr_text;
        EXPECT_EQ(occurrences(stderr_text, said("main", "in 8 seconds")), 1u) << stderr_text;
        save_screenshot(windows.toplevel("main"), "main-window-whose-page-keeps-crashing.png");
    });
}

// A page loaded again after its web process ended is no new page of the
// window's: a frame that moved the whole page elsewhere once, and then ends
// the web process, hands that one address to the system's handler and no
// other after each load again.
TEST(PageRecovery, APageLoadedAgainAfterItsProcessEndedHandsOnNoMore) {
    TempDir temp;
    const fs::path opened = temp.path() / "opened";
    ASSERT_TRUE(record_opened_addresses(temp.path(), opened)) << "run this test in a process of its own";
    PageServer elsewhere({});
    const std::string away = elsewhere.origin() + "/away";
    elsewhere.pages["/embed"] =
        "<script>setTimeout(function () { top.location = '" + away + "'; }, 100);"
        "setTimeout(function () { var f = document.createElement('iframe'); f.src = '/to-file';"
        " document.body.appendChild(f); }, 800);</script>";
    elsewhere.redirects["/to-file"] = "file:///etc/hostname";
    PageServer service(std::map<std::string, std::string>{
        {"/", "<p>service page</p><iframe src='" + elsewhere.origin() + "/embed'></iframe>"}});
    on_desktop([&](shell::App& app, GtkWindows&) {
        auto start = url::parse(service.origin() + "/");
        ASSERT_TRUE(start);
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(build_main_window(app, *start, url::origin_of(*start), true));
        // The first end, and the ends after the loads again 2 and 4 seconds later.
        EXPECT_TRUE(pump_until([&] { return elsewhere.times("/to-file") >= 3; }, 30s)) << elsewhere.times("/to-file");
        pump_for(1s);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(elsewhere.times("/away"), 3);
        EXPECT_EQ(read_text(opened), away + "\n");
    });
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
}

// After its web process ended the window shows again the page it showed, not
// its first one; a page the window would not show (one the page's script put
// there, as about:blank) gives way to the window's own.
TEST(PageRecovery, AWindowWhoseWebProcessEndsLoadsAgainThePageItShowed) {
    PageServer service(std::map<std::string, std::string>{
        {"/portal/", "<p>portal</p>"},
        {"/portal/notifications", "<p>notifications</p>"},
    });
    service.redirects["/sign-in"] = "/portal/";
    on_desktop([&](shell::App& app, GtkWindows& windows) {
        auto start = url::parse(service.origin() + "/sign-in");
        ASSERT_TRUE(start);
        ASSERT_TRUE(build_main_window(app, *start, url::origin_of(*start), true));
        WebKitWebView* main = windows.web_view("main");
        ASSERT_TRUE(wait_for(main, "document.readyState === 'complete' && location.pathname === '/portal/'"));
        ASSERT_TRUE(windows.navigate("main", service.origin() + "/portal/notifications"));
        ASSERT_TRUE(wait_for(main, "document.readyState === 'complete' && location.pathname === '/portal/notifications'"));
        mark_pages({main});
        ASSERT_GE(kill_web_processes(), 1);
        ASSERT_TRUE(pump_until(
            [&] { return service.times("/portal/notifications") == 2 || service.times("/sign-in") == 2; }, 20s));
        EXPECT_TRUE(wait_for(main, std::string(kFreshPage) + " && document.body.innerText.includes('notifications')"));
        EXPECT_EQ(windows.url("main"), service.origin() + "/portal/notifications");
        EXPECT_EQ(service.times("/sign-in"), 1);

        evaluate(main, "location.href = 'about:blank', true");
        ASSERT_TRUE(pump_until([&] { return windows.url("main") == "about:blank"; }, 20s));
        const long signed_in = service.times("/sign-in");
        ASSERT_GE(kill_web_processes(), 1);
        EXPECT_TRUE(pump_until([&] { return service.times("/sign-in") > signed_in; }, 20s));
        EXPECT_TRUE(wait_for(main, "document.readyState === 'complete' && location.pathname === '/portal/'"));
    });
}

TEST(PageRecovery, EndsInARowCountUntilThePageRanAMinute) {
    using std::chrono::seconds;
    const struct {
        unsigned before;
        std::optional<seconds> since_reload;
        unsigned after;
    } cases[] = {
        {0, std::nullopt, 1},  // the first end
        {1, seconds(3), 2},
        {4, seconds(59), 5},
        {6, seconds(60), 1},  // it ran a minute: afresh
        {3, std::nullopt, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell::gtk::process_ends_in_a_row(c.before, c.since_reload), c.after) << c.before;
}
