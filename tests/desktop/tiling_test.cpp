// The windows under a tiling window manager: sway, headless, on a laptop's
// 1366 x 768 screen (CTest runs these tests so: HALYX_SCREEN=1366x768x24
// HALYX_WM=sway, and GTK draws on sway's Wayland desktop). A tiling window
// manager gives each window its tile, whatever least size the window asks
// for.
#include <gtest/gtest.h>

#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/app_menu.h"
#include "desktop/tray.h"
#include "desktop/windows.h"
#include "desktop_app.h"
#include "onboarding/flow.h"
#include "onboarding/onboarding.h"
#include "pump.h"
#include "shell/gtk/gtk_windows.h"
#include "support/process.h"
#include "test_pages.h"

namespace fs = std::filesystem;
using namespace halyx_desktop;
using namespace std::chrono_literals;
using json = nlohmann::json;
using shell::gtk::GtkWindows;

namespace {

using halyx_desktop::testing::evaluate;
using halyx_desktop::testing::on_desktop;
using halyx_desktop::testing::parts_not_whole;
using halyx_desktop::testing::pump_for;
using halyx_desktop::testing::pump_until;
using halyx_desktop::testing::run_command;
using halyx_desktop::testing::wait_for;

json sway(const std::string& what) {
    json answer = json::parse(run_command("swaymsg -r -t " + what + " 2>/dev/null"), nullptr, false);
    return answer.is_discarded() ? json() : answer;
}

// sway's node of the window with the title, or null.
json sway_window(const std::string& title) {
    std::function<json(const json&)> find = [&](const json& node) -> json {
        if (node.value("name", json()) == title && node.contains("window_rect")) return node;
        for (const char* children : {"nodes", "floating_nodes"})
            if (node.contains(children))
                for (const auto& child : node[children])
                    if (json found = find(child); !found.is_null()) return found;
        return json();
    };
    return find(sway("get_tree"));
}

struct Pixel {
    int r = 0, g = 0, b = 0;
};

Pixel pixel_at(GdkPixbuf* shot, int x, int y) {
    if (x < 0 || y < 0 || x >= gdk_pixbuf_get_width(shot) || y >= gdk_pixbuf_get_height(shot)) return {};
    const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                      x * gdk_pixbuf_get_n_channels(shot);
    return {p[0], p[1], p[2]};
}

// The tests' desktop: sway's, with one output of a laptop's screen.
void expect_sway_on_laptop_screen() {
    ASSERT_TRUE(GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) << "runs on sway: HALYX_WM=sway";
    const json outputs = sway("get_outputs");
    ASSERT_TRUE(outputs.is_array() && outputs.size() == 1) << "runs on sway: HALYX_WM=sway";
    ASSERT_EQ(outputs[0]["rect"]["width"], 1366) << "runs on a 1366 x 768 screen: HALYX_SCREEN=1366x768x24";
    ASSERT_EQ(outputs[0]["rect"]["height"], 768) << "runs on a 1366 x 768 screen: HALYX_SCREEN=1366x768x24";
}

// grim's picture of the whole screen, under <build>/screenshots/.
fs::path screenshot(const std::string& name) {
    const fs::path dir = fs::path(HALYX_BUILD_DIR) / "screenshots";
    fs::create_directories(dir);
    const fs::path file = dir / name;
    fs::remove(file);
    run_command("grim '" + file.string() + "' 2>&1");
    return file;
}

}  // namespace

// With the introduction open, the settings window comes beside it, as the
// tray's "Desktop settings" brings it: each gets half the screen. Each
// window is its tile, no larger, each web view the whole window below its
// menu bar, and each page lays out in that: every part of it shows
// whole (the introduction on each of its slides), scrolling where the height
// runs out, never sideways. Read back from the screen: the pages' light
// buttons are where the pages put them, at both their edges.
TEST(TilingWindowManager, IntroductionAndSettingsSideBySideShowTheirPagesWhole) {
    on_desktop([](shell::App& app, GtkWindows& windows) {
        ASSERT_NO_FATAL_FAILURE(expect_sway_on_laptop_screen());

        ASSERT_TRUE(build_app_menu(app));
        const shell::WindowSpec intro_spec = onboarding_window_spec(), settings_spec = settings_window_spec();
        ASSERT_TRUE(windows.build(intro_spec));
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(windows.toplevel("onboarding")); }));
        ASSERT_TRUE(windows.build(settings_spec));

        struct Side {
            const char* label;
            std::string title;
            WebKitWebView* view = nullptr;
            json node;
        };
        Side sides[] = {{"onboarding", intro_spec.title, nullptr, json()},
                        {"settings", settings_spec.title, nullptr, json()}};
        // The window is its tile, and the web view the window's width.
        auto settled = [&](Side& s) {
            s.node = sway_window(s.title);
            s.view = windows.web_view(s.label);
            if (s.node.is_null() || !s.view) return false;
            const json& tile = s.node["window_rect"];
            GtkWidget* window = windows.toplevel(s.label);
            return gtk_widget_get_allocated_width(window) == tile["width"].get<int>() &&
                   gtk_widget_get_allocated_height(window) == tile["height"].get<int>() &&
                   gtk_widget_get_allocated_width(GTK_WIDGET(s.view)) == tile["width"].get<int>();
        };
        pump_until([&] { return settled(sides[0]) & settled(sides[1]); }, 30s);
        for (auto& s : sides) {
            ASSERT_FALSE(s.node.is_null()) << s.title << " is not on sway's screen";
            ASSERT_NE(s.view, nullptr) << s.label;
            const json& tile = s.node["window_rect"];
            // Half the screen each, less sway's borders.
            EXPECT_GE(tile["width"].get<int>(), 660) << s.node["rect"];
            EXPECT_LE(s.node["rect"]["width"].get<int>(), 683) << s.node["rect"];
            GtkWidget* window = windows.toplevel(s.label);
            EXPECT_EQ(gtk_widget_get_allocated_width(window), tile["width"].get<int>())
                << s.label << ": the window is wider than its tile";
            EXPECT_EQ(gtk_widget_get_allocated_height(window), tile["height"].get<int>())
                << s.label << ": the window is taller than its tile";
            EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(s.view)), tile["width"].get<int>()) << s.label;
            int x = 0, y = 0;
            ASSERT_TRUE(gtk_widget_translate_coordinates(GTK_WIDGET(s.view), window, 0, 0, &x, &y));
            EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(s.view)) + y, tile["height"].get<int>()) << s.label;
            ASSERT_TRUE(wait_for(s.view, "document.readyState === 'complete' && document.fonts.status === 'loaded'"));
            EXPECT_EQ(evaluate(s.view, "[innerWidth, innerHeight]"),
                      json::array({gtk_widget_get_allocated_width(GTK_WIDGET(s.view)),
                                   gtk_widget_get_allocated_height(GTK_WIDGET(s.view))}))
                << s.label;
            EXPECT_EQ(evaluate(s.view, "document.documentElement.scrollWidth <= innerWidth"), true) << s.label;
        }
        WebKitWebView* intro = sides[0].view;
        WebKitWebView* settings = sides[1].view;
        EXPECT_LT(sides[0].node["rect"]["x"].get<int>(), sides[1].node["rect"]["x"].get<int>()) << "side by side";

        // Every part of each page, whole; the introduction on each slide.
        for (const int step : {2, 1, 0}) {
            evaluate(intro, "document.querySelector(\".steps button[data-step='" + std::to_string(step) +
                                "']\").click(), null");
            pump_for(600ms);  // past the slide's arrival
            EXPECT_EQ(parts_not_whole(intro, "body *"), json::array()) << "introduction, slide " << step;
        }
        EXPECT_EQ(parts_not_whole(settings, "body *:not(.sr-only)"), json::array()) << "settings";

        // From the screen: the introduction's Continue and the settings page's
        // Save (disabled without an account: grey), each scrolled into view,
        // show at both their ends, lighter than the page around them. The
        // settings page may redraw with its poll: the screenshot counts once
        // the boxes are the same before and after it.
        evaluate(settings, "(document.querySelector('#save').scrollIntoView({block: 'nearest'}), null)");
        const std::pair<Side*, const char*> buttons[] = {{&sides[0], "#next"}, {&sides[1], "#save"}};
        auto boxes = [&] {
            json all = json::array();
            for (const auto& [side, button] : buttons)
                all.push_back(evaluate(side->view, std::string("(() => { const r = document.querySelector('") +
                                                       button + "').getBoundingClientRect(); return [r.left, r.top, "
                                                       "r.right, r.bottom].map(Math.round); })()"));
            return all;
        };
        fs::path file;
        json seen;
        for (int attempt = 0; attempt < 5; ++attempt) {
            pump_for(600ms);  // drawn and on the screen
            const json before = boxes();
            file = screenshot("tiling-sway-introduction-and-settings.png");
            seen = boxes();
            if (seen == before) break;
        }
        GError* error = nullptr;
        GdkPixbuf* shot = gdk_pixbuf_new_from_file(file.c_str(), &error);
        ASSERT_NE(shot, nullptr) << "grim took no screenshot: " << (error ? error->message : "");
        for (std::size_t i = 0; i < std::size(buttons); ++i) {
            const auto& [side, button] = buttons[i];
            const json& box = seen[i];
            ASSERT_TRUE(box.is_array()) << button;
            int x = 0, y = 0;
            gtk_widget_translate_coordinates(GTK_WIDGET(side->view), windows.toplevel(side->label), 0, 0, &x, &y);
            const json node = sway_window(side->title);  // where it is now
            const int left = node["rect"]["x"].get<int>() + node["window_rect"]["x"].get<int>() + x;
            const int top = node["rect"]["y"].get<int>() + node["window_rect"]["y"].get<int>() + y;
            const int middle = top + (box[1].get<int>() + box[3].get<int>()) / 2;
            auto light = [](const Pixel& p) { return p.r > 60 && p.g > 60 && p.b > 60; };
            for (const auto& [in, out] : {std::pair{box[0].get<int>() + 6, box[0].get<int>() - 6},
                                          {box[2].get<int>() - 6, box[2].get<int>() + 6}}) {
                const Pixel inside = pixel_at(shot, left + in, middle), outside = pixel_at(shot, left + out, middle);
                EXPECT_TRUE(light(inside) && !light(outside))
                    << side->label << " " << button << ": (" << inside.r << ", " << inside.g << ", " << inside.b
                    << ") at " << left + in << ", " << middle << " and (" << outside.r << ", " << outside.g << ", "
                    << outside.b << ") at " << left + out << " on the screen";
            }
        }
        g_object_unref(shot);

        // Let go of its tile, the introduction keeps its least size again,
        // whatever size sway then gives it.
        GtkWidget* intro_window = windows.toplevel("onboarding");
        const std::string criteria = "swaymsg '[title=\"" + intro_spec.title + "\"] ";
        run_command(criteria + "floating enable' >/dev/null");
        EXPECT_TRUE(pump_until([&] { return sway_window(intro_spec.title)["type"] == "floating_con"; }, 30s));
        pump_for(300ms);
        run_command(criteria + "resize set 400 300' >/dev/null");
        EXPECT_TRUE(pump_until(
            [&] {
                const json node = sway_window(intro_spec.title);
                return !node.is_null() &&
                       gtk_widget_get_allocated_width(intro_window) == node["window_rect"]["width"].get<int>();
            },
            30s));
        pump_for(300ms);
        EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(intro)), intro_spec.min_width);
        EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(intro)), intro_spec.min_height);
    });
}

// The main window, closed and opened again from the tray, comes back into its
// tile at the tile's size, as it does on a first start: its hinted least size
// (850 px wide) never holds it wider than a smaller tile. So too when the
// introduction ends and the main window comes back in its place, into a third
// of the screen, and when the window, floated, is tiled again. Each time the
// window is its tile, the web view the window's width and the page as wide as
// that: nothing runs off the tile's right side.
TEST(TilingWindowManager, MainWindowShownOrTiledAgainTakesItsTile) {
    on_desktop([](shell::App& app, GtkWindows& windows) {
        ASSERT_NO_FATAL_FAILURE(expect_sway_on_laptop_screen());
        // The service's page: a bar across the top with a button at its right end.
        halyx_desktop::testing::PageServer server(std::map<std::string, std::string>{
            {"/sign-in",
             "<!doctype html><meta name=viewport content='width=device-width'>"
             "<body style='margin:0;background:#fff;font:16px sans-serif'>"
             "<header style='display:flex;justify-content:space-between;padding:12px;background:#234'>"
             "<b style='color:#fff'>Halyx</b><button id=account>Account</button></header>"
             "<p style='margin:12px'>Sign in to your workspace.</p></body>"}});
        ASSERT_TRUE(build_app_menu(app));
        url::Url start;
        start.text = server.origin() + "/sign-in";
        ASSERT_TRUE(build_main_window(app, start, url::origin_of(server.origin() + "/"), true));
        GtkWidget* main = windows.toplevel("main");
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(main); }));
        const shell::WindowSpec settings_spec = settings_window_spec();
        ASSERT_TRUE(windows.build(settings_spec));

        // The main window in its tile, one of `tiles` across the screen.
        auto in_its_tile = [&](const std::string& when, int tiles) {
            SCOPED_TRACE(when);
            WebKitWebView* view = windows.web_view("main");
            ASSERT_NE(view, nullptr);
            json node;
            auto settled = [&] {
                node = sway_window("Halyx");
                if (node.is_null() || node["type"] != "con" || node["rect"]["width"].get<int>() > 1366 / tiles + 1)
                    return false;
                const int width = node["window_rect"]["width"].get<int>();
                return gtk_widget_get_allocated_width(main) == width &&
                       gtk_widget_get_allocated_width(GTK_WIDGET(view)) == width;
            };
            pump_until(settled, 30s);
            ASSERT_FALSE(node.is_null()) << "the main window is not on sway's screen";
            EXPECT_NEAR(node["rect"]["width"].get<int>(), 1366 / tiles, 1) << node["rect"];
            const int width = node["window_rect"]["width"].get<int>();
            EXPECT_EQ(gtk_widget_get_allocated_width(main), width) << "the window is wider than its tile";
            EXPECT_EQ(gtk_widget_get_allocated_height(main), node["window_rect"]["height"].get<int>());
            EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(view)), width);
            ASSERT_TRUE(wait_for(view, "document.readyState === 'complete' && document.getElementById('account')"));
            wait_for(view, "innerWidth === " + std::to_string(width), 30s);
            EXPECT_EQ(evaluate(view, "innerWidth"), width) << "the page is laid out wider than the tile";
            EXPECT_EQ(evaluate(view, "document.documentElement.scrollWidth <= innerWidth"), true);
            EXPECT_EQ(evaluate(view, "Math.round(document.getElementById('account').getBoundingClientRect().right)"),
                      width - 12)
                << "the bar's button is at the tile's right side";
            pump_for(300ms);  // drawn and on the screen
            screenshot("tiling-sway-main-" + when + ".png");
        };
        ASSERT_NO_FATAL_FAILURE(in_its_tile("first-start", 2));

        // Closed (hidden), then the tray's "Open Halyx".
        gtk_window_close(GTK_WINDOW(main));
        ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_visible(main); }));
        ASSERT_TRUE(pump_until([&] { return sway_window("Halyx").is_null(); }, 30s));
        pump_for(300ms);
        on_tray_menu_event(app, "open");
        ASSERT_NO_FATAL_FAILURE(in_its_tile("opened-from-tray", 2));

        // Another program's window beside them, then the introduction, which
        // hides the main window; when it ends, the main window comes back
        // into its place.
        GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(other), "Another program");
        gtk_widget_show(other);
        ASSERT_TRUE(pump_until([&] { return !sway_window("Another program").is_null(); }, 30s));
        auto state = std::make_shared<onboarding::Onboarding>("/nonexistent", std::set<std::string>{});
        app.manage(state);
        {
            std::lock_guard lock(state->session_user.mutex);
            state->session_user.value = service::User{"u1", "Ada Lovelace", false};
        }
        ASSERT_TRUE(onboarding::open_onboarding_window(app));
        ASSERT_TRUE(pump_until([&] { return sway_window("Halyx").is_null(); }, 30s)) << "the main window is hidden";
        const std::string intro_title = onboarding_window_spec().title;
        ASSERT_TRUE(pump_until(
            [&] {
                const json node = sway_window(intro_title);
                return !node.is_null() && node["rect"]["width"].get<int>() <= 1366 / 3 + 1;
            },
            30s))
            << "three windows side by side";
        pump_for(300ms);
        onboarding::close_onboarding(app);
        ASSERT_NO_FATAL_FAILURE(in_its_tile("after-introduction", 3));

        // Floated, then tiled again (sway's criteria are regular expressions).
        run_command("swaymsg '[title=\"^Halyx$\"] floating enable' >/dev/null");
        ASSERT_TRUE(pump_until([&] { return sway_window("Halyx")["type"] == "floating_con"; }, 30s));
        pump_for(300ms);
        EXPECT_EQ(sway_window(settings_spec.title)["type"], "con") << "only the main window floats";
        run_command("swaymsg '[title=\"^Halyx$\"] floating disable' >/dev/null");
        ASSERT_NO_FATAL_FAILURE(in_its_tile("tiled-again", 3));
        gtk_widget_destroy(other);
    });
}
