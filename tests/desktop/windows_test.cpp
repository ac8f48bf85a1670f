// Windows, navigation, the application menu and the autostart entry on the
// real GTK backend.
#include <gtest/gtest.h>

#include "cookie_reads.h"
#include "desktop_app.h"
#include "pump.h"
#include "test_pages.h"
#include "x11_window.h"

#include "support/files.h"
#include "support/process.h"
#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "context/context.h"
#include "fake_shell/fake_app.h"
#include "desktop/app_menu.h"
#include "desktop/windows.h"
#include "onboarding/forward.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/gtk_windows.h"
#include "shell/gtk/page_recovery.h"
#include "shell/gtk/xdg_launch_agent.h"

namespace fs = std::filesystem;
using namespace halyx_desktop;
using namespace std::chrono_literals;
using shell::gtk::GtkWindows;

namespace {

using halyx_desktop::testing::TempDir;
using halyx_desktop::testing::on_desktop;
using halyx_desktop::testing::once_told;
using halyx_desktop::testing::save_screenshot;
using halyx_desktop::testing::evaluate;
using halyx_desktop::testing::wait_for;
using shell::gtk::local_page_url;

using halyx_desktop::testing::pump_for;
using halyx_desktop::testing::pump_until;
using halyx_desktop::testing::read_cookies_when_answered;

using halyx_desktop::testing::read_text;
using halyx_desktop::testing::run_command;
using halyx_desktop::testing::PageServer;
using halyx_desktop::testing::record_opened_addresses;
using halyx_desktop::testing::web_processes;

url::Url address(const std::string& text) {
    url::Url u;
    u.text = text;
    return u;
}

std::vector<std::string> labels_of(GtkWidget* shell) {
    std::vector<std::string> out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* c = children; c; c = c->next)
        out.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(c->data)));
    g_list_free(children);
    return out;
}

GtkWidget* menu_bar_of(GtkWidget* window) {
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
    GtkWidget* bar = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    if (children && GTK_IS_MENU_BAR(children->data)) bar = GTK_WIDGET(children->data);
    g_list_free(children);
    return bar;
}

GtkWidget* submenu_at(GtkWidget* bar, int index) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(bar));
    GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(g_list_nth_data(children, index)));
    g_list_free(children);
    return sub;
}

}  // namespace

TEST(GtkWindows, CloseHidesMainAndDestroysSettings) {
    on_desktop([](shell::App& app, GtkWindows& windows) {
        ASSERT_TRUE(build_main_window(app, address("about:blank"), url::origin_of("https://halyx.test/"), true));
        GtkWidget* main = windows.toplevel("main");
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(main); }));
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(main)), "Halyx");
        int w = 0, h = 0;
        gtk_window_get_default_size(GTK_WINDOW(main), &w, &h);
        EXPECT_EQ(std::make_pair(w, h), std::make_pair(1280, 850));

        // The close button's request: hidden, not destroyed.
        gtk_window_close(GTK_WINDOW(main));
        ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_visible(main); }));
        pump_for(100ms);
        ASSERT_TRUE(windows.exists("main"));
        EXPECT_FALSE(*windows.is_visible("main"));
        onboarding::bring_app_forward(app);
        EXPECT_TRUE(*windows.is_visible("main"));

        // The settings window closes for good and opens anew.
        open_settings_window(app);
        GtkWidget* settings = windows.toplevel("settings");
        ASSERT_NE(settings, nullptr);
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(settings)), "Halyx desktop settings");
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(settings); }));
        pump_for(500ms);
        save_screenshot(settings, "settings-window.png");
        gtk_window_close(GTK_WINDOW(settings));
        ASSERT_TRUE(pump_until([&] { return !windows.exists("settings"); }));
        open_settings_window(app);
        EXPECT_TRUE(windows.exists("settings"));
        // A second window with a label in use is refused.
        EXPECT_FALSE(windows.build(settings_window_spec()));
    });
}

// The local pages share one web process, never the main window's. An unloaded
// page gives its process up once no loaded local page uses it, and comes back
// at the next show with its zoom.
TEST(GtkWindows, LocalPagesShareAWebProcessThatUnloadingGivesUp) {
    on_desktop([](shell::App& app, GtkWindows& windows) {
        ASSERT_TRUE(build_main_window(app, address("about:blank"), url::origin_of("https://halyx.test/"), true));
        ASSERT_TRUE(pump_until([] { return web_processes() == 1; }, 10s)) << web_processes();
        const std::string intro_page = local_page_url("index.html");
        ASSERT_TRUE(windows.build(onboarding_window_spec()));
        WebKitWebView* intro = windows.web_view("onboarding");
        ASSERT_TRUE(wait_for(intro, "document.readyState === 'complete'"));
        ASSERT_TRUE(windows.build(settings_window_spec()));
        ASSERT_TRUE(wait_for(windows.web_view("settings"), "document.readyState === 'complete'"));
        pump_for(300ms);
        // A page that moves to a process of its own leaves the one it had a
        // moment later, longer on a busy machine: each count is waited for,
        // and one process too many that stays fails the wait.
        EXPECT_TRUE(pump_until([] { return web_processes() == 2; }, 10s)) << web_processes();

        // The settings page still uses the process: the introduction goes blank.
        ASSERT_TRUE(windows.hide("onboarding"));
        ASSERT_TRUE(windows.unload("onboarding"));
        ASSERT_TRUE(pump_until([&] { return std::string(webkit_web_view_get_uri(intro)) == "about:blank"; }));
        ASSERT_TRUE(wait_for(windows.web_view("settings"), "document.readyState === 'complete'"));
        EXPECT_TRUE(pump_until([] { return web_processes() == 2; }, 10s)) << web_processes();
        // Once the settings window is gone, so is the process.
        gtk_window_close(GTK_WINDOW(windows.toplevel("settings")));
        EXPECT_TRUE(pump_until([] { return web_processes() == 1; }, 10s)) << web_processes();

        ASSERT_TRUE(windows.set_zoom("onboarding", 1.5));
        ASSERT_TRUE(windows.show("onboarding"));
        ASSERT_TRUE(pump_until([&] { return std::string(webkit_web_view_get_uri(intro)) == intro_page; }));
        ASSERT_TRUE(wait_for(intro, "document.readyState === 'complete'"));
        EXPECT_TRUE(pump_until([] { return web_processes() == 2; }, 10s)) << web_processes();
        EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(intro), 1.5);

        // Alone in its process, an unloaded page ends it; a reload brings it back.
        ASSERT_TRUE(windows.hide("onboarding"));
        ASSERT_TRUE(windows.unload("onboarding"));
        EXPECT_TRUE(pump_until([] { return web_processes() == 1; }, 10s)) << web_processes();
        ASSERT_TRUE(windows.reload("onboarding"));
        ASSERT_TRUE(wait_for(intro, "document.readyState === 'complete' && location.href === '" + intro_page + "'"));
        EXPECT_TRUE(pump_until([] { return web_processes() == 2; }, 10s)) << web_processes();
    });
}

// Hiding and unloading are separate calls, and another task may show the
// window between them (the tray's "Getting started" while signing out). A
// window that is visible when its page would be dropped keeps the page as it
// is, and counts as restored: showing it later loads nothing.
TEST(GtkWindows, AWindowShownBeforeItsPageIsDroppedKeepsThePage) {
    on_desktop([](shell::App& app, GtkWindows& windows) {
        const std::string intro_page = local_page_url("index.html");
        ASSERT_TRUE(build_main_window(app, address("about:blank"), url::origin_of("https://halyx.test/"), true));
        ASSERT_TRUE(windows.build(onboarding_window_spec()));
        WebKitWebView* intro = windows.web_view("onboarding");
        ASSERT_TRUE(wait_for(intro, "document.readyState === 'complete' && location.href === '" + intro_page + "'"));
        // A mark that only this load of the page carries.
        evaluate(intro, "window.loadMark = 'kept', true");
        bool main_dropped = false;
        g_signal_connect(windows.web_view("main"), "web-process-terminated",
                         G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer dropped) {
                             *static_cast<bool*>(dropped) = true;
                         }),
                         &main_dropped);

        ASSERT_TRUE(windows.hide("onboarding"));
        ASSERT_TRUE(windows.show("onboarding"));
        ASSERT_TRUE(windows.unload("onboarding"));
        // The main window's drop, asked for afterwards, comes due no sooner:
        // once it has happened, the introduction's has come due too.
        ASSERT_TRUE(windows.hide("main"));
        ASSERT_TRUE(windows.unload("main"));
        ASSERT_TRUE(pump_until([&] { return main_dropped; }, 20s));
        pump_for(300ms);

        EXPECT_EQ(webkit_web_view_get_uri(intro), intro_page);
        EXPECT_TRUE(wait_for(intro, "window.loadMark === 'kept'", 2s)) << "the visible window's page was dropped";
        ASSERT_TRUE(windows.show("onboarding"));
        pump_for(300ms);
        EXPECT_TRUE(wait_for(intro, "window.loadMark === 'kept'", 2s)) << "showing the window loaded it again";
        g_signal_handlers_disconnect_by_data(windows.web_view("main"), &main_dropped);
        save_screenshot(windows.toplevel("onboarding"), "window-shown-before-its-drop.png");
    });
}

// A main window built hidden (a start into the tray) loads its page when it
// is first shown, or when a notification's link is opened in it.
TEST(GtkWindows, AWindowBuiltHiddenLoadsItsPageWhenShown) {
    PageServer server({{"/sign-in", "<p>sign in</p>"}, {"/items/1", "<p>item</p>"}});
    on_desktop([&](shell::App& app, GtkWindows& windows) {
        const auto origin = url::origin_of(server.origin() + "/");
        ASSERT_TRUE(build_main_window(app, address(server.origin() + "/sign-in"), origin, false));
        ASSERT_TRUE(windows.set_zoom("main", 1.25));
        pump_for(1s);
        EXPECT_EQ(server.seen(), std::vector<std::string>{});
        EXPECT_EQ(windows.url("main"), std::nullopt);
        EXPECT_EQ(web_processes(), 0);
        ASSERT_TRUE(windows.show("main"));
        ASSERT_TRUE(pump_until([&] { return server.seen() == std::vector<std::string>{"/sign-in"}; }));
        EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(windows.web_view("main")), 1.25);

        ASSERT_TRUE(windows.hide("main"));
        ASSERT_TRUE(windows.unload("main"));
        EXPECT_TRUE(pump_until([] { return web_processes() == 0; }, 10s)) << web_processes();
        ASSERT_TRUE(windows.navigate("main", server.origin() + "/items/1"));
        ASSERT_TRUE(pump_until([&] { return server.seen().size() == 2; }));
        EXPECT_EQ(server.seen().back(), "/items/1");
        ASSERT_TRUE(windows.show("main"));
        pump_for(300ms);
        EXPECT_EQ(server.seen().size(), 2u);  // showing it loads nothing more
    });
}

// A loopback port nothing listens on, until a test's server takes it, and
// what that server serves.
int free_port() {
    PageServer probe({});
    return probe.port;  // free again once the probe is gone
}
const std::map<std::string, std::string> kRetriedPages{{"/sign-in", "<p>sign in</p>"},
                                                       {"/items/1", "<p>item</p>"}};

// A load that got no page from the server (nothing listens) is loaded again
// when asked for (the notification connection is back) and when the window
// is shown; a page the server sent, an HTTP error page among them, is not.
TEST(GtkWindows, AFailedLoadIsLoadedAgainAndAPageTheServerSentIsNot) {
    const int port = free_port();
    on_desktop([&](shell::App& app, GtkWindows& windows) {
        const std::string origin = "http://127.0.0.1:" + std::to_string(port);
        ASSERT_TRUE(build_main_window(app, address(origin + "/sign-in"), url::origin_of(origin + "/"), true));
        WebKitWebView* view = windows.web_view("main");
        const std::string error_page = "document.body && document.body.innerText.includes('Could not connect')";
        ASSERT_TRUE(wait_for(view, error_page));

        std::optional<PageServer> server;
        server.emplace(kRetriedPages, port);
        ASSERT_TRUE(windows.hide("main"));
        ASSERT_TRUE(windows.show("main"));
        ASSERT_TRUE(wait_for(view, "document.body.innerText === 'sign in'"));

        // What the server sent stays: its page, and its HTTP error page.
        for (const char* path : {"/sign-in", "/missing"}) {
            if (std::string(path) != "/sign-in") {
                ASSERT_TRUE(windows.navigate("main", origin + path));
            }
            ASSERT_TRUE(pump_until([&] { return !server->seen().empty() && server->seen().back() == path; }));
            ASSERT_TRUE(wait_for(view, "document.readyState === 'complete'"));
            const auto requests = server->seen().size();
            ASSERT_TRUE(windows.reload_failed("main"));
            ASSERT_TRUE(windows.show("main"));
            pump_for(500ms);
            EXPECT_EQ(server->seen().size(), requests) << path << " was loaded again";
        }

        // Gone again while a link is followed: back once asked for.
        server.reset();
        ASSERT_TRUE(windows.navigate("main", origin + "/items/1"));
        ASSERT_TRUE(wait_for(view, error_page));
        server.emplace(kRetriedPages, port);
        ASSERT_TRUE(windows.reload_failed("main"));
        ASSERT_TRUE(wait_for(view, "document.body.innerText === 'item'"));
        EXPECT_EQ(server->seen(), std::vector<std::string>{"/items/1"});
    });
}

// The wait before a failed page is loaded again, by failed loads in a row.
TEST(GtkWindows, AFailedPageWaitsTwiceAsLongAfterEachFailureUpToAMinute) {
    const std::pair<unsigned, int> cases[] = {{0, 2}, {1, 2}, {2, 4},  {3, 8},   {5, 32},
                                              {6, 60}, {7, 60}, {40, 60}, {~0u, 60}};
    for (const auto& [failures, seconds] : cases)
        EXPECT_EQ(shell::gtk::failed_load_retry_delay(failures), std::chrono::seconds(seconds)) << failures;
}

// WebKit's error page has no way to try again: a shown window loads its
// failed page again by itself, and at once when the network comes back. A
// hidden one makes no request until it is shown again, however that comes
// about; a page the server sent, an HTTP error page among them, stays.
TEST(GtkWindows, AShownWindowLoadsItsFailedPageAgainByItself) {
    const int port = free_port();
    on_desktop([&](shell::App& app, GtkWindows& windows) {
        const std::string origin = "http://127.0.0.1:" + std::to_string(port);
        ASSERT_TRUE(build_main_window(app, address(origin + "/sign-in"), url::origin_of(origin + "/"), true));
        WebKitWebView* view = windows.web_view("main");
        int failures = 0;
        g_signal_connect(view, "load-failed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
                             ++*static_cast<int*>(data);
                             return FALSE;
                         }),
                         &failures);
        const std::string error_page = "document.body && document.body.innerText.includes('Could not connect')";
        ASSERT_TRUE(wait_for(view, error_page));

        // Nothing asks for it: the service's page comes within the first waits.
        std::optional<PageServer> server;
        server.emplace(kRetriedPages, port);
        ASSERT_TRUE(pump_until([&] { return !server->seen().empty(); }, 10s)) << "the error page stayed";
        ASSERT_TRUE(wait_for(view, "document.body.innerText === 'sign in'"));
        EXPECT_EQ(server->seen(), std::vector<std::string>{"/sign-in"});

        // The server's HTTP error page stays, well past the first wait.
        ASSERT_TRUE(windows.navigate("main", origin + "/missing"));
        ASSERT_TRUE(pump_until([&] { return server->seen().size() == 2; }));
        pump_for(5s);
        EXPECT_EQ(server->seen().size(), 2u) << "a page the server sent was loaded again";

        // Hidden as the menu's Hide does it: no request while the service is
        // back; presented again: at once.
        server.reset();
        ASSERT_TRUE(windows.navigate("main", origin + "/items/1"));
        ASSERT_TRUE(wait_for(view, error_page));
        gtk_widget_hide(windows.toplevel("main"));
        server.emplace(kRetriedPages, port);
        pump_for(5s);
        EXPECT_EQ(server->seen(), std::vector<std::string>{}) << "the hidden window loaded its page";
        ASSERT_TRUE(windows.set_focus("main"));
        EXPECT_TRUE(pump_until([&] { return server->seen() == std::vector<std::string>{"/items/1"}; }, 1500ms));
        ASSERT_TRUE(wait_for(view, "document.body.innerText === 'item'"));

        // Failed twice, the next try is 4 seconds away; the network coming
        // back brings it forward, the network going does not.
        server.reset();
        failures = 0;
        ASSERT_TRUE(windows.navigate("main", origin + "/sign-in"));
        ASSERT_TRUE(pump_until([&] { return failures == 2; }, 10s));
        server.emplace(kRetriedPages, port);
        GNetworkMonitor* monitor = g_network_monitor_get_default();
        g_signal_emit_by_name(monitor, "network-changed", FALSE);
        pump_for(1s);
        EXPECT_EQ(server->seen(), std::vector<std::string>{});
        g_signal_emit_by_name(monitor, "network-changed", TRUE);
        EXPECT_TRUE(pump_until([&] { return !server->seen().empty(); }, 1500ms)) << "the load waited for its timer";
        g_signal_handlers_disconnect_by_data(view, &failures);
    });
}

// The web views in a window's widget tree.
int web_views_in(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget)) return 1;
    if (!GTK_IS_CONTAINER(widget)) return 0;
    int count = 0;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next) count += web_views_in(GTK_WIDGET(c->data));
    g_list_free(children);
    return count;
}

// Whether WebKit's renderer has brought up EGL in this process: Mesa's EGL
// library (with its GL stack) comes with it. libEGL itself is always mapped,
// as WebKit links it, and on X11 GDK loads Mesa's GLX driver at start.
bool egl_driver_loaded() {
    std::istringstream maps(read_text("/proc/self/maps"));
    for (std::string line; std::getline(maps, line);)
        if (line.find("/libEGL_mesa.so") != std::string::npos) return true;
    return false;
}

// A start into the tray keeps the main window hidden all day: it has its
// menu bar but no web view (and so no renderer with its GL stack in this
// process) until it is first shown. What was asked of the view meanwhile (a
// text size, a notification's link) takes effect when it is made.
TEST(GtkWindows, AWindowBuiltHiddenHasNoWebViewUntilItIsFirstShown) {
    // As on a user's desktop: with compositing WebKit brings up its renderer
    // as soon as a web context is made.
    unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    PageServer server({{"/sign-in", "<p>sign in</p>"}, {"/items/1", "<p>item</p>"}});
    on_desktop([&](shell::App& app, GtkWindows& windows) {
        ASSERT_TRUE(build_app_menu(app));
        const auto origin = url::origin_of(server.origin() + "/");
        ASSERT_TRUE(build_main_window(app, address(server.origin() + "/sign-in"), origin, false));
        GtkWidget* main = windows.toplevel("main");
        ASSERT_TRUE(windows.set_zoom("main", 1.25));
        ASSERT_TRUE(windows.reload("main"));
        ASSERT_TRUE(windows.navigate("main", server.origin() + "/items/1"));
        // The session cookie comes from the web context's store all the same.
        const auto cookies = read_cookies_when_answered(app, server.origin() + "/");
        EXPECT_TRUE(cookies) << cookies.error();
        pump_for(500ms);
        EXPECT_NE(menu_bar_of(main), nullptr);
        EXPECT_EQ(web_views_in(main), 0);
        EXPECT_EQ(windows.web_view("main"), nullptr);
        EXPECT_FALSE(egl_driver_loaded());
        EXPECT_EQ(server.seen(), std::vector<std::string>{});
        EXPECT_EQ(windows.url("main"), std::nullopt);
        auto size = windows.inner_size("main");
        ASSERT_TRUE(size);
        EXPECT_EQ(std::make_pair(size->width, size->height), std::make_pair(1280u, 850u));

        // A notification's click: the link, then the window brought forward.
        onboarding::bring_app_forward(app);
        ASSERT_TRUE(pump_until([&] { return !server.seen().empty(); }));
        pump_for(300ms);
        EXPECT_EQ(server.seen(), std::vector<std::string>{"/items/1"});  // in place of the window's own page
        EXPECT_EQ(web_views_in(main), 1);
        WebKitWebView* view = windows.web_view("main");
        ASSERT_NE(view, nullptr);
        EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(view), 1.25);
        EXPECT_TRUE(wait_for(view, "document.body.textContent === 'item'"));
        EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(main); }));
        save_screenshot(main, "main-window-first-shown.png");

        // Hidden and shown again, it keeps its view and page.
        ASSERT_TRUE(windows.hide("main"));
        ASSERT_TRUE(windows.show("main"));
        pump_for(300ms);
        EXPECT_EQ(windows.web_view("main"), view);
        EXPECT_EQ(server.seen().size(), 1u);
    });
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
}

// An unload before the first show drops a link asked for meanwhile: the
// first show loads the window's own page.
TEST(GtkWindows, AnUnloadBeforeTheFirstShowDropsTheLinkAskedFor) {
    PageServer server({{"/sign-in", "<p>sign in</p>"}, {"/items/1", "<p>item</p>"}});
    on_desktop([&](shell::App& app, GtkWindows& windows) {
        const auto origin = url::origin_of(server.origin() + "/");
        ASSERT_TRUE(build_main_window(app, address(server.origin() + "/sign-in"), origin, false));
        ASSERT_TRUE(windows.navigate("main", server.origin() + "/items/1"));
        ASSERT_TRUE(windows.unload("main"));
        ASSERT_TRUE(windows.set_focus("main"));
        ASSERT_TRUE(pump_until([&] { return !server.seen().empty(); }));
        pump_for(300ms);
        EXPECT_EQ(server.seen(), std::vector<std::string>{"/sign-in"});
    });
}

// GLib's complaints while the main loop turns after what the test did:
// what a timer or handler would call on a freed window ends in them
// (AddressSanitizer stops at the first read of it).
int glib_complaints_after(const std::function<void()>& act, std::chrono::milliseconds turning) {
    static int complaints = 0;
    complaints = 0;
    GLogFunc before = g_log_set_default_handler(
        [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
            if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
                ++complaints;
                ADD_FAILURE() << (domain ? domain : "") << ": " << message;
            }
        },
        nullptr);
    act();
    pump_for(turning);
    g_log_set_default_handler(before, nullptr);
    return complaints;
}

// A page drop still waiting when the windows go goes with them: a test
// process runs one application after another on the one default main
// context, which would otherwise run the drop on a window long freed.
TEST(GtkWindows, APageDropStillWaitingGoesWithTheWindows) {
    on_desktop([](shell::App&, GtkWindows& windows) {
        ASSERT_TRUE(windows.build(onboarding_window_spec()));
        ASSERT_TRUE(wait_for(windows.web_view("onboarding"), "document.readyState === 'complete'"));
        ASSERT_TRUE(windows.hide("onboarding"));
        ASSERT_TRUE(windows.unload("onboarding"));
    });
    EXPECT_EQ(glib_complaints_after([] {}, 4s), 0);
}

// So does the wait before a failed page is loaded again, and the window's
// handler of the network monitor, which outlives every application.
TEST(GtkWindows, ARetryStillWaitingGoesWithTheWindows) {
    const int port = free_port();
    on_desktop([&](shell::App& app, GtkWindows& windows) {
        const std::string origin = "http://127.0.0.1:" + std::to_string(port);
        ASSERT_TRUE(build_main_window(app, address(origin + "/sign-in"), url::origin_of(origin + "/"), true));
        ASSERT_TRUE(wait_for(windows.web_view("main"),
                             "document.body && document.body.innerText.includes('Could not connect')"));
    });
    EXPECT_EQ(glib_complaints_after(
                  [] { g_signal_emit_by_name(g_network_monitor_get_default(), "network-changed", TRUE); }, 3s),
              0);
}

// The sizes of a window are its web view's: the menu bar adds to the window.
// The least size is a hint to the window manager, which GTK also holds the
// window to on X11.
TEST(GtkWindows, TheWebViewGetsTheInnerSizeAndTheMenuBarAddsToIt) {
    on_desktop([](shell::App& app, GtkWindows& windows) {
        ASSERT_TRUE(build_app_menu(app));
        ASSERT_TRUE(build_main_window(app, address("about:blank"), url::origin_of("https://halyx.test/"), true));
        ASSERT_TRUE(windows.build(settings_window_spec()));
        ASSERT_TRUE(windows.build(onboarding_window_spec()));
        struct Case {
            const char* label;
            int width, height, min_width, min_height;
        };
        const Case cases[] = {
            {"main", 1280, 850, 850, 600},
            {"settings", 760, 850, 560, 600},
            {"onboarding", 1040, 780, 740, 660},
        };
        auto view_size = [&](const char* label) {
            GtkAllocation a{};
            gtk_widget_get_allocation(GTK_WIDGET(windows.web_view(label)), &a);
            return std::make_pair(a.width, a.height);
        };
        for (const auto& c : cases) {
            GtkWidget* window = windows.toplevel(c.label);
            ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window); })) << c.label;
            const auto inner = std::make_pair(c.width, c.height);
            EXPECT_TRUE(pump_until([&] { return view_size(c.label) == inner; }, 5s))
                << c.label << ": " << view_size(c.label).first << " x " << view_size(c.label).second;
            // The least size is the window manager's hint, the menu bar added.
            const int bar = gtk_widget_get_allocated_height(menu_bar_of(window));
            EXPECT_EQ(halyx_desktop::testing::x11_min_size(window), std::make_pair(c.min_width, c.min_height + bar))
                << c.label;
            // As small as the window goes, the web view keeps its minimum.
            gtk_window_resize(GTK_WINDOW(window), 100, 100);
            const auto least = std::make_pair(c.min_width, c.min_height);
            EXPECT_TRUE(pump_until([&] { return view_size(c.label) == least; }, 5s))
                << c.label << ": " << view_size(c.label).first << " x " << view_size(c.label).second;
        }
    });
}

// Task bars, window lists and window switchers on X11 draw the icon a window
// offers in _NET_WM_ICON: every window offers the sizes they draw.
TEST(GtkWindows, EveryWindowOffersItsIconToTheDesktop) {
    on_desktop([](shell::App& app, GtkWindows& windows) {
        ASSERT_TRUE(build_main_window(app, address("about:blank"), url::origin_of("https://halyx.test/"), true));
        ASSERT_TRUE(windows.build(settings_window_spec()));
        ASSERT_TRUE(windows.build(onboarding_window_spec()));
        const std::vector<std::pair<long, long>> sizes{{16, 16}, {24, 24},   {32, 32},  {48, 48},
                                                       {64, 64}, {128, 128}, {256, 256}};
        for (const char* label : {"main", "settings", "onboarding"}) {
            GtkWidget* window = windows.toplevel(label);
            ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window); })) << label;
            EXPECT_EQ(halyx_desktop::testing::x11_icon_sizes(window), sizes) << label;
        }
    });
}

// A laptop's 1366 x 768 screen, smaller than the windows' own sizes, with a
// window manager that frames the windows (CTest runs these tests so:
// HALYX_SCREEN=1366x768x24 HALYX_WM=xfwm4). Every window fits the work area,
// frame and all, also at its least size, the centred ones still centred; so
// does a window whose least size is larger than the screen. The introduction
// keeps its button and footer note in sight.
TEST(SmallScreen, EveryWindowFitsTheScreen) {
    on_desktop([](shell::App& app, GtkWindows& windows) {
        GdkRectangle area{};
        gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
        ASSERT_EQ(std::make_pair(area.width, area.height), std::make_pair(1366, 768))
            << "runs on a 1366 x 768 screen: HALYX_SCREEN=1366x768x24";
        ASSERT_NE(halyx_desktop::testing::window_manager_name(), "unknown") << "runs with HALYX_WM=xfwm4";
        ASSERT_TRUE(build_app_menu(app));
        ASSERT_TRUE(build_main_window(app, address("about:blank"), url::origin_of("https://halyx.test/"), true));
        ASSERT_TRUE(windows.build(settings_window_spec()));
        ASSERT_TRUE(windows.build(onboarding_window_spec()));
        shell::WindowSpec huge;
        huge.label = "huge";
        huge.url = "about:blank";
        huge.width = 2000;
        huge.height = 1500;
        huge.min_width = 1800;
        huge.min_height = 1200;
        huge.centered = true;
        ASSERT_TRUE(windows.build(huge));
        struct Case {
            const char* label;
            int width;  // the screen is wide enough for it
            bool centred;
            int min_width, min_height;  // the screen has room for them
        };
        for (const auto& c : {Case{"main", 1280, false, 850, 600}, Case{"settings", 760, true, 560, 600},
                              Case{"onboarding", 1040, true, 740, 660}, Case{"huge", 0, true, 0, 0}}) {
            GtkWidget* window = windows.toplevel(c.label);
            ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window); })) << c.label;
            pump_for(300ms);
            GdkRectangle frame{};
            gdk_window_get_frame_extents(gtk_widget_get_window(window), &frame);
            const auto where = ::testing::Message() << c.label << ": " << frame.width << " x " << frame.height
                                                    << " at " << frame.x << ", " << frame.y;
            EXPECT_TRUE(frame.x >= area.x && frame.y >= area.y && frame.x + frame.width <= area.x + area.width &&
                        frame.y + frame.height <= area.y + area.height)
                << where;
            if (c.centred) {
                // To within the frame's title bar and borders: the window is
                // centred, the frame around it.
                const int across = frame.width - gtk_widget_get_allocated_width(window);
                const int down = frame.height - gtk_widget_get_allocated_height(window);
                EXPECT_LE(std::abs(2 * frame.x + frame.width - area.width), across + 2) << where;
                EXPECT_LE(std::abs(2 * frame.y + frame.height - area.height), down + 2) << where;
            }
            if (c.width) {
                EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(windows.web_view(c.label))), c.width) << c.label;
            }
            // As small as it goes, the window still fits. The window manager
            // answers the resize in its own time, later on a busy machine.
            int width = 0, height = 0;
            gtk_window_get_size(GTK_WINDOW(window), &width, &height);
            gtk_window_resize(GTK_WINDOW(window), 1, 1);
            GtkWidget* view = GTK_WIDGET(windows.web_view(c.label));
            const auto view_size = [&] {
                return std::make_pair(gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view));
            };
            const auto least = std::make_pair(c.min_width, c.min_height);
            if (c.min_width)
                pump_until([&] { return view_size() == least; }, 10s);
            else
                pump_for(300ms);
            gdk_window_get_frame_extents(gtk_widget_get_window(window), &frame);
            EXPECT_TRUE(frame.width <= area.width && frame.height <= area.height)
                << c.label << " at its least: " << frame.width << " x " << frame.height;
            if (c.min_width) {
                EXPECT_EQ(view_size(), least) << c.label << " at its least";
            }
            gtk_window_resize(GTK_WINDOW(window), width, height);
        }
        gtk_widget_destroy(windows.toplevel("huge"));

        // Each page alone on the screen, at its window's size: every slide of
        // the introduction shows its button and footer note.
        ASSERT_TRUE(windows.hide("main"));
        ASSERT_TRUE(windows.hide("onboarding"));
        WebKitWebView* settings = windows.web_view("settings");
        ASSERT_TRUE(wait_for(settings, "document.readyState === 'complete' && document.fonts.status === 'loaded'"));
        pump_for(600ms);
        save_screenshot(windows.toplevel("settings"), "small-screen-settings.png");
        ASSERT_TRUE(windows.hide("settings"));
        ASSERT_TRUE(windows.show("onboarding"));
        WebKitWebView* intro = windows.web_view("onboarding");
        ASSERT_TRUE(wait_for(intro, "document.readyState === 'complete' && document.fonts.status === 'loaded'"));
        for (const int step : {2, 1, 0}) {
            evaluate(intro, "document.querySelector(\".steps button[data-step='" + std::to_string(step) +
                                "']\").click(), null");
            pump_for(600ms);  // past the slide's arrival
            EXPECT_EQ(evaluate(intro, "['#next', '.footer-note', '.brand-footer'].filter((s) => {"
                                      " const r = document.querySelector(s).getBoundingClientRect();"
                                      " return !(r.height > 0 && r.top >= 0 && r.bottom <= innerHeight); })"),
                      nlohmann::json::array())
                << "slide " << step;
        }
        save_screenshot(windows.toplevel("onboarding"), "small-screen-introduction.png");
        // And the whole screen, the window manager's frame with it.
        GdkWindow* root = gdk_get_default_root_window();
        GdkPixbuf* screen = gdk_pixbuf_get_from_window(root, 0, 0, area.width, area.height);
        ASSERT_NE(screen, nullptr);
        gdk_pixbuf_save(screen, (fs::path(HALYX_BUILD_DIR) / "screenshots" / "small-screen-desktop.png").c_str(),
                        "png", nullptr, nullptr);
        g_object_unref(screen);
    });
}

TEST(GtkWindows, MainWindowRefusesToLeaveTheServiceOrigin) {
    TempDir temp;
    const fs::path opened = temp.path() / "opened";
    const bool watch_opener = record_opened_addresses(temp.path(), opened);

    PageServer elsewhere(std::map<std::string, std::string>{{"/third", "<p>never</p>"}});
    const std::string away = elsewhere.origin() + "/third";
    const std::string popup = elsewhere.origin() + "/popup";
    PageServer service(std::map<std::string, std::string>{
        {"/", "<script>location.href = '/second';</script>"},
        {"/second",
         "<body style='background:#1d5c8c;color:white;font:32px sans-serif'><h1>Halyx test service</h1>"
         "<script>setTimeout(function () { window.open('" + popup + "'); }, 100);"
         "setTimeout(function () { location.href = '" + away + "'; }, 200);" +
             once_told("/go", "location.href = 'data:text/html,gone';") + "</script></body>"},
    });

    on_desktop([&](shell::App& app, GtkWindows& windows) {
        auto start = url::parse(service.origin() + "/");
        ASSERT_TRUE(start);
        ASSERT_TRUE(build_main_window(app, *start, url::origin_of(*start), true));
        // Scripts may ask for windows here, so that the refusal is what stops them.
        webkit_settings_set_javascript_can_open_windows_automatically(
            webkit_web_view_get_settings(windows.web_view("main")), TRUE);
        // Same origin: followed.
        ASSERT_TRUE(pump_until([&] { return windows.url("main") == service.origin() + "/second"; }));
        // What the page's script does by itself hands one address on: the
        // window it asked for first, not the page it moved to after.
        if (watch_opener) {
            ASSERT_TRUE(pump_until([&] { return read_text(opened) == popup + "\n"; })) << read_text(opened);
        }
        // The move to a data: page once the one to another origin reached it.
        ASSERT_TRUE(pump_until([&] { return elsewhere.times("/third") == 1; }));
        const long asked = service.times("/go");
        service.pages["/go"] = "go";
        ASSERT_TRUE(pump_until([&] { return service.times("/go") > asked; }));
        pump_for(800ms);
        if (watch_opener) {
            EXPECT_EQ(read_text(opened), popup + "\n");
        }
        save_screenshot(windows.toplevel("main"), "main-window.png");
        // Another origin: not loaded; the page stays where it was.
        EXPECT_EQ(windows.url("main"), service.origin() + "/second");
        // No window of the page's making (GTK's own popups aside).
        int windows_made = 0;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* t = toplevels; t; t = t->next)
            if (gtk_window_get_window_type(GTK_WINDOW(t->data)) == GTK_WINDOW_TOPLEVEL) windows_made++;
        EXPECT_EQ(windows_made, 1);
        g_list_free(toplevels);
    });
    // The window's rule meets a script's navigation at the response, once
    // WebKit tells that it is the main frame that goes there: the other
    // server was asked once, and its page never shown. A window is never
    // asked for.
    EXPECT_EQ(elsewhere.seen(), std::vector<std::string>{"/third"});
    std::vector<std::string> pages = service.seen();
    std::erase(pages, "/go");
    EXPECT_EQ(pages, (std::vector<std::string>{"/", "/second"}));
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
}

// A frame that a page loads is no navigation of the main window: frames of
// any origin, srcdoc, about:blank and data: frames show in place and nothing
// of theirs reaches the system's handlers. The main frame itself still goes
// nowhere but the service: the page's script, and each click on a link, hand
// the address to the system's handler once and the page stays.
TEST(GtkWindows, FramesLoadInPlaceAndOnlyTheMainFrameIsHandedOn) {
    ASSERT_NE(run_command("command -v xdotool"), "") << "xdotool is missing: scripts/install-deps.sh";
    TempDir temp;
    const fs::path opened = temp.path() / "opened";
    ASSERT_TRUE(record_opened_addresses(temp.path(), opened)) << "run this test in a process of its own";
    const fs::path local_frame = temp.path() / "frame.html";
    std::ofstream(local_frame) << "<p>file</p><script>parent.postMessage('file', '*');</script>";

    PageServer elsewhere(std::map<std::string, std::string>{
        {"/embed", "<p>embedded</p><script>parent.postMessage('other', '*');</script>"},
        {"/clicked", "<p>never</p>"},
    });
    const std::string framed = elsewhere.origin() + "/embed?session=abc123";
    const std::string clicked = elsewhere.origin() + "/clicked?from=link";
    const std::string moved = elsewhere.origin() + "/moved?from=script";
    const std::string mail = "mailto:someone@example.invalid";
    std::string gone;
    {
        PageServer probe({});
        gone = probe.origin() + "/gone";  // nothing listens there once the probe is gone
    }
    PageServer service(std::map<std::string, std::string>{
        {"/inner", "<p>inner</p>"},
        {"/",
         "<body style='margin:0;font:20px sans-serif'>"
         "<script>var seen = []; addEventListener('message', function (e) { seen.push(e.data); });</script>"
         "<a id=away href='" + clicked + "' style='display:block;height:120px;background:#1d5c8c;color:white'>away</a>"
         "<a href='" + mail + "' style='display:block;height:120px;background:#5c1d8c;color:white'>mail</a>"
         "<a href='" + gone + "' style='display:block;height:120px;background:#1d8c5c;color:white'>gone</a>"
         "<iframe src='" + framed + "'></iframe>"
         "<iframe srcdoc=\"<p>srcdoc</p><script>parent.postMessage('srcdoc', '*');</script>\"></iframe>"
         // Emptied once it has shown its page, as an editor reuses its frame.
         "<iframe src='/inner' onload=\"if (this.contentDocument.URL == 'about:blank') seen.push('blank');"
         " else this.src = 'about:blank';\"></iframe>"
         "<iframe src=\"data:text/html,<p>data</p><script>parent.postMessage('data', '*');</script>\"></iframe>"
         "<iframe src='mailto:frame@example.invalid'></iframe>"
         "<iframe src='file://" + local_frame.string() + "'></iframe>"
         "</body>"},
    });

    on_desktop([&](shell::App& app, GtkWindows& windows) {
        auto start = url::parse(service.origin() + "/");
        ASSERT_TRUE(start);
        ASSERT_TRUE(build_main_window(app, *start, url::origin_of(*start), true));
        WebKitWebView* view = windows.web_view("main");
        const auto frames_seen = [&] { return evaluate(view, "window.seen ? seen.slice().sort().join(' ') : ''"); };
        EXPECT_TRUE(pump_until([&] { return frames_seen() == "blank data other srcdoc"; }, 20s)) << frames_seen();
        pump_for(500ms);
        save_screenshot(windows.toplevel("main"), "main-window-frames.png");
        EXPECT_EQ(frames_seen(), "blank data other srcdoc");
        EXPECT_EQ(read_text(opened), "");

        // The page's script moves the main frame to another origin: its one
        // hand-on. (What the program evaluates WebKit runs as the user's
        // gesture, though no click or key of the user's started it.)
        evaluate(view, "setTimeout(function () { location.href = '" + moved + "'; }, 0)");
        EXPECT_TRUE(pump_until([&] { return read_text(opened) == moved + "\n"; }, 20s)) << read_text(opened);
        // Clicks on the links, to another origin, to the mail handler and to
        // an address that does not answer: the pointer goes where each link
        // is drawn. The last is no failed load of the window's to load again.
        GtkWidget* top = windows.toplevel("main");
        std::string all = moved + "\n";
        const std::pair<int, std::string> links[] = {{40, clicked}, {160, mail}, {280, gone}};
        for (const auto& [link_y, address] : links) {
            int x = 0, y = 0;
            ASSERT_TRUE(gtk_widget_translate_coordinates(GTK_WIDGET(view), top, 40, link_y, &x, &y));
            run_command("xdotool search --onlyvisible --name '^Halyx$' mousemove --window %1 " + std::to_string(x) +
                        " " + std::to_string(y) + " click 1");
            all += address + "\n";
            EXPECT_TRUE(pump_until([&] { return read_text(opened) == all; }, 20s)) << read_text(opened);
        }
        ASSERT_TRUE(windows.reload_failed("main"));
        pump_for(800ms);
        // Each once, and the window kept its page and its frames.
        EXPECT_EQ(read_text(opened), all);
        EXPECT_EQ(windows.url("main"), service.origin() + "/");
        EXPECT_EQ(frames_seen(), "blank data other srcdoc");
    });
    // The window's rule meets a click where it meets a script's navigation,
    // at the response, once WebKit tells that it is the main frame that goes
    // there (a link inside a frame moves that frame): the other server was
    // asked once, and its page never shown.
    const auto asked = elsewhere.seen();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "/clicked"), 1);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "/embed"), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
}

// Off-origin addresses never load in the main window, however a page spells
// them: other schemes, the local pages, and hosts made to look like the service.
TEST(GtkWindows, MainWindowLoadsNoOtherSchemeOrLookAlikeHost) {
    TempDir temp;
    record_opened_addresses(temp.path(), temp.path() / "opened");
    PageServer elsewhere(std::map<std::string, std::string>{{"/", "<p>never</p>"}});
    PageServer service(std::map<std::string, std::string>{{"/done", "<p>done</p>"}});
    const std::string self = "127.0.0.1:" + std::to_string(service.port);
    const std::string other = "127.0.0.1:" + std::to_string(elsewhere.port);
    const std::vector<std::string> attempts = {
        "file:///etc/hostname",
        "data:text/html,<p>data</p>",
        "javascript:void(location.href='http://" + other + "/from-javascript')",
        "halyx://app.halyx.invalid/settings.html",
        "http://" + self + "@" + other + "/userinfo",
        "http://" + other + "\\\\@" + self + "/backslash",
        "http://0177.0.0.1:" + std::to_string(elsewhere.port) + "/octal",
        "http://localhost:" + std::to_string(service.port) + "/localhost",
        "http://" + self + ".evil.example/suffix",
    };
    std::string script = "<script>var a = [";
    for (const auto& address : attempts) script += "\"" + address + "\",";
    script += "];a.forEach(function (to, i) { setTimeout(function () { location.href = to; }, 150 * i); });"
              "setTimeout(function () { location.href = '/done'; }, 150 * a.length + 300);</script>";
    service.pages["/"] = script;

    on_desktop([&](shell::App& app, GtkWindows& windows) {
        auto start = url::parse(service.origin() + "/");
        ASSERT_TRUE(start);
        ASSERT_TRUE(build_main_window(app, *start, url::origin_of(*start), true));
        // The page's script lived through every attempt to its last step: none
        // of them was shown. (A script's navigation to another origin is asked
        // for once before the window's rule meets it at the response.)
        ASSERT_TRUE(pump_until([&] { return windows.url("main") == service.origin() + "/done"; }))
            << windows.url("main").value_or("");
        pump_for(300ms);
    });
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
}

// The application's about dialog, once it is open.
static GtkWidget* about_dialog() {
    GtkWidget* about = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* t = toplevels; t; t = t->next)
        if (GTK_IS_ABOUT_DIALOG(t->data)) about = GTK_WIDGET(t->data);
    g_list_free(toplevels);
    return about;
}

TEST(GtkAppMenu, EveryWindowCarriesTheOneMenuWithWorkingAccelerators) {
    on_desktop([](shell::App& app, GtkWindows& windows) {
        // One window built before the menu, one after.
        ASSERT_TRUE(windows.build(settings_window_spec()));
        ASSERT_TRUE(build_app_menu(app));
        ASSERT_TRUE(build_main_window(app, address("about:blank"), url::origin_of("https://halyx.test/"), true));
        for (const char* label : {"settings", "main"}) {
            GtkWidget* bar = menu_bar_of(windows.toplevel(label));
            ASSERT_NE(bar, nullptr) << label;
            EXPECT_EQ(labels_of(bar), (std::vector<std::string>{"Halyx", "Edit", "View"}));
            EXPECT_EQ(labels_of(submenu_at(bar, 0)), (std::vector<std::string>{"About Halyx", "Hide", "Quit"}));
            EXPECT_EQ(labels_of(submenu_at(bar, 1)),
                      (std::vector<std::string>{"Undo", "Redo", "Cut", "Copy", "Paste", "Select All"}));
            EXPECT_EQ(labels_of(submenu_at(bar, 2)),
                      (std::vector<std::string>{"Larger text", "Smaller text", "Actual size"}));
        }
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(windows.toplevel("main")); }));
        pump_for(300ms);
        save_screenshot(windows.toplevel("main"), "main-window-menu.png");
        // The inner size is the web view's: the window without its menu bar.
        auto inner = windows.inner_size("main");
        ASSERT_TRUE(inner.ok()) << inner.error();
        GtkWidget* main_bar = menu_bar_of(windows.toplevel("main"));
        GtkWidget* content = gtk_bin_get_child(GTK_BIN(windows.toplevel("main")));
        EXPECT_EQ(inner->width, static_cast<std::uint32_t>(gtk_widget_get_allocated_width(content)));
        EXPECT_EQ(inner->height, static_cast<std::uint32_t>(gtk_widget_get_allocated_height(content) -
                                                           gtk_widget_get_allocated_height(main_bar)));
        EXPECT_GT(gtk_widget_get_allocated_height(main_bar), 1);
        EXPECT_FALSE(windows.inner_size("about").ok());
        WebKitWebView* main = windows.web_view("main");
        WebKitWebView* settings = windows.web_view("settings");
        GObject* main_window = G_OBJECT(windows.toplevel("main"));
        GObject* settings_window = G_OBJECT(windows.toplevel("settings"));

        // Ctrl+= from the main window, Ctrl+- from another: both act on main only.
        EXPECT_TRUE(gtk_accel_groups_activate(main_window, GDK_KEY_equal, GDK_CONTROL_MASK));
        EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(main), 1.1);
        EXPECT_TRUE(gtk_accel_groups_activate(settings_window, GDK_KEY_minus, GDK_CONTROL_MASK));
        EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(main), 0.9);  // signed out: from 1.0
        EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(settings), 1.0);
        EXPECT_TRUE(gtk_accel_groups_activate(main_window, GDK_KEY_0, GDK_CONTROL_MASK));
        EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(main), 1.0);
        // The editing keys stay the web view's own.
        EXPECT_FALSE(gtk_accel_groups_activate(main_window, GDK_KEY_c, GDK_CONTROL_MASK));

        // The web view's own zoom keys: Ctrl with the keypad's plus.
        GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
        key->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(settings))));
        key->key.keyval = GDK_KEY_KP_Add;
        key->key.state = GDK_CONTROL_MASK;
        gtk_widget_event(GTK_WIDGET(settings), key);
        gdk_event_free(key);
        EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(settings), 1.1);

        // About shows the application's about dialog; Hide hides every window.
        GtkWidget* halyx_menu = submenu_at(menu_bar_of(windows.toplevel("main")), 0);
        GList* items = gtk_container_get_children(GTK_CONTAINER(halyx_menu));
        gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(items, 0)));
        GtkWidget* about = about_dialog();
        ASSERT_NE(about, nullptr);
        EXPECT_STREQ(gtk_about_dialog_get_program_name(GTK_ABOUT_DIALOG(about)), "Halyx");
        gtk_widget_destroy(about);
        gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(items, 1)));
        g_list_free(items);
        EXPECT_FALSE(*windows.is_visible("main"));
        EXPECT_FALSE(*windows.is_visible("settings"));
        EXPECT_TRUE(windows.exists("main"));

        // The notifying application is set once per process.
        EXPECT_FALSE(build_app_menu(app));
    });
}

// The about dialog shows the 512-pixel application icon at the usual logo
// size, so the dialog stays the size of its text.
TEST(GtkAppMenu, AboutShowsTheApplicationIconAtLogoSize) {
    on_desktop([](shell::App& app, GtkWindows& windows) {
        ASSERT_TRUE(build_app_menu(app));
        ASSERT_TRUE(build_main_window(app, address("about:blank"), url::origin_of("https://halyx.test/"), true));
        GtkWidget* halyx_menu = submenu_at(menu_bar_of(windows.toplevel("main")), 0);
        GList* items = gtk_container_get_children(GTK_CONTAINER(halyx_menu));
        gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(items, 0)));
        g_list_free(items);
        GtkWidget* about = about_dialog();
        ASSERT_NE(about, nullptr);
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(about); }));
        pump_for(300ms);
        save_screenshot(about, "about-dialog.png");

        GdkPixbuf* logo = gtk_about_dialog_get_logo(GTK_ABOUT_DIALOG(about));
        ASSERT_NE(logo, nullptr);
        EXPECT_EQ(gdk_pixbuf_get_width(logo), 128);
        EXPECT_EQ(gdk_pixbuf_get_height(logo), 128);
        // The dialog is as tall as its text and the logo; with the icon at
        // full size it was 713 pixels.
        EXPECT_LT(gtk_widget_get_allocated_height(about), 450);
        gtk_widget_destroy(about);
    });
}

TEST(XdgLaunchAgent, EntryComesAndGoesWithTheChoice) {
    TempDir temp;
    setenv("XDG_CONFIG_HOME", temp.path().c_str(), 1);
    fake::FakeApp app;
    shell::gtk::XdgLaunchAgent agent(app, {"--tray"});
    const fs::path entry = temp.path() / "autostart" / "app.halyxware.desktop.desktop";
    ASSERT_EQ(*agent.entry_path(), entry);

    // Without a program file to name there is nothing to start.
    EXPECT_FALSE(agent.register_agent());
    EXPECT_FALSE(fs::exists(entry));

    // The entry starts the program file the restart starts too (for an
    // AppImage the image, not the executable in its passing mount).
    const fs::path image = temp.path() / "Halyx.AppImage";
    std::ofstream(image) << "#!/bin/sh\n";
    fs::permissions(image, fs::perms::owner_all);
    app.program = image;
    EXPECT_FALSE(*agent.is_registered());
    ASSERT_TRUE(agent.register_agent());
    EXPECT_TRUE(*agent.is_registered());
    const std::string text = read_text(entry);
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nName=Halyx\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=\"" + image.string() + "\" --tray\n"), std::string::npos) << text;
    // Once the program file is gone (its package removed), the desktop skips
    // the entry, and it counts as off.
    EXPECT_NE(text.find("\nTryExec=" + image.string() + "\n"), std::string::npos) << text;
    fs::remove(image);
    EXPECT_FALSE(*agent.is_registered());
    // The launcher entry's icon (packaging/), named by the identifier.
    EXPECT_NE(text.find("\nIcon=app.halyxware.desktop\n"), std::string::npos) << text;
    EXPECT_EQ(fs::status(temp.path() / "autostart").permissions() & fs::perms::all, fs::perms::owner_all);

    // Turned off by the desktop: not registered.
    for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Halyx\nExec=halyx\n" << off << "\n";
        EXPECT_FALSE(*agent.is_registered()) << off;
    }
    std::ofstream(entry) << "not a key file\n";
    EXPECT_FALSE(*agent.is_registered());

    ASSERT_TRUE(agent.remove());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(*agent.is_registered());
    EXPECT_TRUE(agent.remove());  // nothing to remove

    // A directory in its place starts nothing and cannot be replaced.
    fs::create_directories(entry);
    EXPECT_FALSE(*agent.is_registered());
    EXPECT_FALSE(agent.register_agent());
    fs::remove(entry);
    fs::remove(temp.path() / "autostart");
    std::ofstream(temp.path() / "autostart") << "a file";
    EXPECT_FALSE(agent.register_agent());
    unsetenv("XDG_CONFIG_HOME");
}

TEST(XdgLaunchAgent, ExecQuotingSurvivesTheDesktopsOwnReading) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"/usr/bin/halyx-desktop", "--tray"}, R"("/usr/bin/halyx-desktop" --tray)"},
        {{"/opt/My Apps/halyx", "--tray"}, R"("/opt/My Apps/halyx" --tray)"},
        {{R"(/a"b`c$d\e)", "x"}, R"("/a\"b\`c\$d\\e" x)"},
        {{"/100%/halyx", "50%", "a b", ""}, R"("/100%%/halyx" 50%% "a b" "")"},
    };
    for (const auto& [command, exec] : cases) EXPECT_EQ(shell::gtk::desktop_exec(command), exec);

    // Launched the way a desktop launches the entry, the program gets
    // exactly its arguments back.
    TempDir temp;
    // (GIO looks for the program before it reads "%%" as "%", so the
    // program's own path here has none.)
    const fs::path dir = temp.path() / (R"(my apps $HOME "q" `x` back\slash it's)" + std::string("\ttab"));
    fs::create_directories(dir);
    const fs::path program = dir / "record.sh";
    const fs::path out = temp.path() / "args";
    std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << out.string()
                           << "'\n";
    fs::permissions(program, fs::perms::owner_all);
    const std::vector<std::string> command{program.string(), "--tray", "50% off", "$HOME"};
    const fs::path entry = temp.path() / "entry.desktop";
    std::ofstream(entry) << shell::gtk::autostart_entry("Halyx", "app.halyxware.desktop", command);
    // Valid as the Desktop Entry specification has it: every value escaped as its type wants.
    EXPECT_EQ(run_command("desktop-file-validate '" + entry.string() + "' 2>&1"), "") << read_text(entry);
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << read_text(entry);
    // TryExec, a plain string, reads back as the program's path.
    gchar* try_exec = g_desktop_app_info_get_string(info, "TryExec");
    EXPECT_STREQ(try_exec, program.c_str()) << read_text(entry);
    g_free(try_exec);
    GError* error = nullptr;
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << error->message;
    g_object_unref(info);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (read_text(out).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(read_text(out), "--tray\n50% off\n$HOME\n");
}
