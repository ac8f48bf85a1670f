// The tray's StatusNotifierItem and its dbusmenu menu on a private session
// bus, read back by a small StatusNotifierWatcher (status_watcher.h).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "desktop_app.h"
#include "pump.h"
#include "status_watcher.h"
#include "startup_messages.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "context/context.h"
#include "core/embedded.h"
#include "desktop/tray.h"
#include "preferences/settings.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/gtk_tray.h"
#include "shell/gtk/gtk_windows.h"
#include "updates/updates.h"

using namespace halyx_desktop;
using namespace std::chrono_literals;
namespace sni = halyx_desktop::shell::gtk::sni;

namespace {

using halyx_desktop::testing::pump_for;
using halyx_desktop::testing::pump_until;
using halyx_desktop::testing::TestWatcher;

// Runs the application's GTK tray against a private session bus and reads it back the way a tray
// host would, through a TestWatcher's connection. Every bus call goes through call(), which hands
// the blocking request to another thread via off_main while this thread pumps the main loop. The
// helpers below decode the item's string properties, tooltip title, icon pixmaps and dbusmenu
// layout into plain values and send menu clicks. TrayOnBus builds a fresh GtkApp for each test and
// drops it in TearDown. The tests cover the item's properties and unread dot, how clicks reach
// callbacks, registering with late or restarted watchers, and activation tokens.
constexpr const char* kDbusMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

// Blocking bus calls go to another thread while this one keeps serving the item.
template <class F>
auto off_main(F f) -> decltype(f()) {
    // std::launch::async forces a new thread; a deferred future would run f on this thread inside
    // get() and block the loop that has to answer.
    auto answer = std::async(std::launch::async, std::move(f));
    // The future is polled with a zero timeout between main-loop turns; if pump_until gives up,
    // get() still waits for the call, which its own 5000 ms timeout bounds.
    EXPECT_TRUE(pump_until([&] { return answer.wait_for(0ms) == std::future_status::ready; }));
    return answer.get();
}

// A bus call from the watcher's side; null on failure.
GVariant* call(GDBusConnection* bus, const std::string& service, const char* path, const char* iface,
               const char* method, GVariant* params) {
    // Errors are discarded (null GError), so any failure, timeout included, comes back only as
    // null; params is consumed by the call.
    return off_main([=] {
        return g_dbus_connection_call_sync(bus, service.c_str(), path, iface, method, params, nullptr,
                                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    });
}

GVariant* item_property(GDBusConnection* bus, const std::string& service, const char* name) {
    // Properties.Get takes (interface, property) and answers a single boxed value, (v).
    GVariant* reply = call(bus, service, sni::kItemPath, kPropertiesInterface, "Get",
                           g_variant_new("(ss)", sni::kItemInterface, name));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    // The value is unpacked with its own reference, so the reply can be released here; the caller
    // unrefs the result.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

std::string string_property(GDBusConnection* bus, const std::string& service, const char* name) {
    GVariant* v = item_property(bus, service, name);
    // Sentinels instead of an empty string, so a failing EXPECT_EQ shows why.
    if (!v) return "<missing>";
    // Object paths are accepted as well, since the Menu property is one and is compared with
    // kMenuPath.
    std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(v, nullptr)
                          : "<not a string>";
    g_variant_unref(v);
    return out;
}

std::string tooltip_title(GDBusConnection* bus, const std::string& service) {
    GVariant* v = item_property(bus, service, sni::kToolTip);
    if (!v) return "<missing>";
    const gchar* title = nullptr;
    // The tooltip is (icon name, icon pixmaps, title, description); only the title is taken,
    // borrowed from v, so it is copied into out before the unref.
    g_variant_get(v, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
    std::string out = title;
    g_variant_unref(v);
    return out;
}

// One IconPixmap entry: width, height and width * height * 4 bytes, kept in the order they arrive,
// compared by the test as A, R, G, B.
struct Pixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;
    std::array<std::uint8_t, 4> at(int x, int y) const {
        // Row-major, 4 bytes a pixel: in a 16-wide image pixel (3, 2) starts at (2 * 16 + 3) * 4 =
        // 140. No bounds check.
        const auto* p = &argb[(static_cast<std::size_t>(y) * width + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
};

std::vector<Pixmap> icon_pixmaps(GDBusConnection* bus, const std::string& service) {
    std::vector<Pixmap> out;
    GVariant* v = item_property(bus, service, sni::kIconPixmap);
    if (!v) return out;
    // IconPixmap must be an array of (width, height, bytes).
    EXPECT_STREQ(g_variant_get_type_string(v), "a(iiay)");
    for (gsize i = 0; i < g_variant_n_children(v); ++i) {
        Pixmap& pixmap = out.emplace_back();
        GVariant* bytes = nullptr;
        g_variant_get_child(v, i, "(ii@ay)", &pixmap.width, &pixmap.height, &bytes);
        gsize n = 0;
        // Element size 1 for ay; the data is borrowed from bytes, so it is copied before bytes is
        // released.
        const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
        pixmap.argb.assign(data, data + n);
        g_variant_unref(bytes);
    }
    g_variant_unref(v);
    return out;
}

// Each field keeps its default when the item omits that property: enabled true, no toggle type,
// toggle_state -1.
struct MenuEntry {
    int id = 0;
    std::string label;
    bool enabled = true;
    std::string toggle_type;
    int toggle_state = -1;
};

// The menu as a host reads it. The server registers itself asynchronously,
// so the first attempts may find nothing; on a busy machine for a while.
std::vector<MenuEntry> menu_layout(GDBusConnection* bus, const std::string& service) {
    std::vector<MenuEntry> entries;
    GVariant* reply = nullptr;
    // The 60-second limit covers a slow machine on which the menu server registers late.
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        reply = call(bus, service, sni::kMenuPath, kDbusMenuInterface, "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        if (reply || std::chrono::steady_clock::now() > until) break;
        pump_for(20ms);
    }
    if (!reply) return entries;
    // Child 1 of the reply is the root layout and child 2 of that its children; only the top level
    // is read.
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        // Each child of the av arrives wrapped in a variant.
        GVariant* child = g_variant_get_variant(boxed);
        MenuEntry e;
        GVariant* props = nullptr;
        // The grandchildren array is skipped by passing null.
        g_variant_get(child, "(i@a{sv}av)", &e.id, &props, nullptr);
        const gchar* s = nullptr;
        if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
        // A gboolean temporary, since the lookup writes a gboolean, not a bool.
        gboolean enabled = TRUE;
        if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
        if (g_variant_lookup(props, "toggle-type", "&s", &s)) e.toggle_type = s;
        g_variant_lookup(props, "toggle-state", "i", &e.toggle_state);
        entries.push_back(e);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return entries;
}

// The first entry with that label; the pointer lives as long as menu. Null when none, and the
// tests dereference it directly.
const MenuEntry* entry_labelled(const std::vector<MenuEntry>& menu, const std::string& label) {
    for (const auto& e : menu)
        if (e.label == label) return &e;
    return nullptr;
}

void click(GDBusConnection* bus, const std::string& service, int id) {
    // dbusmenu Event(id, "clicked", data, timestamp), with an int32 0 as data and time 0.
    GVariant* reply = call(bus, service, sni::kMenuPath, kDbusMenuInterface, "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    // In a void helper ASSERT_NE returns only from click; the test goes on with the failure
    // recorded.
    ASSERT_NE(reply, nullptr);
    g_variant_unref(reply);
}

class TrayOnBus : public ::testing::Test {
protected:
    void SetUp() override {
        auto ctx = context::build_context(context::AssetTable{});
        ASSERT_TRUE(ctx.ok());
        // A one-element argument list holding the program name, and a default AppBuilder.
        app_ = std::make_unique<shell::gtk::GtkApp>(*ctx, std::vector<std::string>{"halyx-desktop"},
                                                    shell::AppBuilder{});
    }
    // The app and its tray go after each test, so the next test's bus name and menu start fresh.
    void TearDown() override { app_.reset(); }

    // Relies on the GtkApp's tray being a GtkTray.
    shell::gtk::GtkTray& tray() { return static_cast<shell::gtk::GtkTray&>(app_->tray()); }

    // At least count, since a re-registration can add further names.
    bool wait_registrations(TestWatcher& watcher, std::size_t count) {
        return pump_until([&] { return watcher.registrations().size() >= count; });
    }

    std::unique_ptr<shell::gtk::GtkApp> app_;
};

}  // namespace

TEST_F(TrayOnBus, HostSeesTheTrayStateAndTheUnreadDot) {
    TestWatcher watcher;
    // A path that does not exist, so the settings come only from the empty map.
    auto settings = std::make_shared<preferences::Settings>("/nonexistent/preferences.json",
                                                            preferences::PreferencesMap{});
    app_->manage(settings);
    app_->manage(std::make_shared<updates::Updates>());
    ASSERT_TRUE(create_tray(*app_, false).ok());

    ASSERT_TRUE(wait_registrations(watcher, 1));
    const std::string service = watcher.registrations()[0];
    EXPECT_EQ(service, tray().bus_name());
    // rfind(…, 0) == 0 is a starts-with test: the name begins with kItemNamePrefix and a dash.
    EXPECT_EQ(service.rfind(std::string(sni::kItemNamePrefix) + "-", 0), 0u) << service;
    GDBusConnection* bus = watcher.connection();

    EXPECT_EQ(string_property(bus, service, sni::kId), "halyx");
    EXPECT_EQ(string_property(bus, service, sni::kCategory), "ApplicationStatus");
    EXPECT_EQ(string_property(bus, service, sni::kStatus), "Active");
    EXPECT_EQ(string_property(bus, service, sni::kMenu), sni::kMenuPath);
    // ItemIsMenu false: a host sends Activate on a left click instead of opening the menu.
    GVariant* is_menu = item_property(bus, service, sni::kItemIsMenu);
    ASSERT_NE(is_menu, nullptr);
    EXPECT_FALSE(g_variant_get_boolean(is_menu));
    g_variant_unref(is_menu);
    EXPECT_EQ(tooltip_title(bus, service), "Halyx — Connecting notifications");

    // The icon at the sizes hosts draw, as compiled in, in ARGB. A few tens
    // of kilobytes go out at each change, never the 512-pixel original.
    std::vector<Image> plain;
    for (auto png : embedded_tray_icon_pngs()) {
        auto image = decode_png(png);
        ASSERT_TRUE(image.ok()) << image.error();
        plain.push_back(std::move(*image));
    }
    auto argb_of = [](const Image& image, int x, int y) {
        const auto* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
        // The decoded image is R, G, B, A; reordered to A, R, G, B to compare with the pixmaps.
        return std::array<std::uint8_t, 4>{p[3], p[0], p[1], p[2]};
    };
    const std::array<std::uint8_t, 4> dot{0xff, 0x8b, 0xd3, 0xa8};
    // Every size as compiled in, or, with the dot, carrying its own dot at
    // its bottom right (centre: radius width / 6 plus 2 pixels in) and the
    // icon elsewhere.
    auto expect_icon = [&](bool dotted) {
        const auto pixmaps = icon_pixmaps(bus, service);
        std::vector<int> sizes;
        std::size_t bytes = 0;
        for (const auto& p : pixmaps) {
            sizes.push_back(p.width);
            bytes += p.argb.size();
        }
        // Sizes in the order sent. The byte limit below holds with room: (256 + 484 + 576 + 1024 +
        // 2304 + 4096) * 4 = 34960 bytes.
        EXPECT_EQ(sizes, (std::vector<int>{16, 22, 24, 32, 48, 64}));
        EXPECT_LT(bytes, 64u * 1024u);
        ASSERT_EQ(pixmaps.size(), plain.size());
        for (std::size_t i = 0; i < pixmaps.size(); ++i) {
            const auto& p = pixmaps[i];
            const int w = p.width;
            ASSERT_EQ(p.height, w);
            ASSERT_EQ(static_cast<int>(plain[i].width), w);
            ASSERT_EQ(p.argb.size(), static_cast<std::size_t>(w) * w * 4);
            // For w = 48: 48 - 8 - 2 = 38; for w = 16: 16 - 2 - 2 = 12.
            const int centre = w - w / 6 - 2;
            // Without this guard a plain icon that already had the dot colour there would pass the
            // dotted check unchanged.
            ASSERT_NE(argb_of(plain[i], centre, centre), dot) << w;
            EXPECT_EQ(p.at(centre, centre), dotted ? dot : argb_of(plain[i], centre, centre)) << w;
            int changed = 0;
            for (int y = 0; y < w; ++y)
                for (int x = 0; x < w; ++x)
                    if (p.at(x, y) != argb_of(plain[i], x, y)) {
                        ++changed;
                        // A changed pixel is allowed only in the dotted case, only in the dot
                        // colour, and only in the bottom-right quarter.
                        EXPECT_TRUE(dotted && p.at(x, y) == dot && x > w / 2 && y > w / 2)
                            << w << ": " << x << "," << y;
                    }
            if (dotted) {
                EXPECT_GT(changed, 0) << w;
            }
        }
    };
    expect_icon(false);

    // Connected with 3 unread: the host is told and sees the dot.
    {
        // The count is set under its mutex before the status change that reads it.
        std::lock_guard lock(settings->unread.mutex);
        settings->unread.value = 3;
    }
    // Counts taken before the change, so only signals sent after it satisfy the wait.
    const int icons = watcher.signals(sni::kNewIcon);
    const int tooltips = watcher.signals(sni::kNewToolTip);
    set_connection_status(*app_, "Notifications connected");
    ASSERT_TRUE(pump_until([&] {
        return watcher.signals(sni::kNewIcon) > icons && watcher.signals(sni::kNewToolTip) > tooltips;
    }));
    EXPECT_EQ(tooltip_title(bus, service), "Halyx · Notifications connected");
    expect_icon(true);

    // Another status from a worker thread clears the count and the dot.
    const int icons_before = watcher.signals(sni::kNewIcon);
    // The status change is made from another thread; the wait below keeps this thread's main loop
    // turning so the tray can take it up.
    auto worker = std::async(std::launch::async,
                             [&] { set_connection_status(*app_, "Connection interrupted — reconnecting"); });
    ASSERT_TRUE(pump_until([&] { return watcher.signals(sni::kNewIcon) > icons_before; }));
    // get() after the wait, once the worker has had the loop it needed.
    worker.get();
    expect_icon(false);
    EXPECT_EQ(tooltip_title(bus, service), "Halyx · Connection interrupted — reconnecting");

    // The menu as a host shows it.
    auto menu = menu_layout(bus, service);
    std::vector<std::string> labels;
    for (const auto& e : menu) labels.push_back(e.label);
    EXPECT_EQ(labels, (std::vector<std::string>{
                          "Open Halyx", "Connection interrupted — reconnecting",
                          "Unread notifications: unavailable", "Reconnect notifications",
                          "Desktop settings", "Mute alerts for one hour", "End temporary mute",
                          "Getting started", "Start at sign-in", "Test Windows notification",
                          "Quit Halyx (stops notifications)"}));
    for (const auto& e : menu) {
        // The status lines, the unread line and both mute entries are expected disabled in this
        // state.
        const bool off = e.label.starts_with("Connection") || e.label.starts_with("Unread") ||
                         e.label.starts_with("Mute") || e.label.starts_with("End");
        EXPECT_EQ(e.enabled, !off) << e.label;
        EXPECT_EQ(e.toggle_type, e.label == "Start at sign-in" ? "checkmark" : "") << e.label;
    }
    // 0 means unchecked.
    EXPECT_EQ(entry_labelled(menu, "Start at sign-in")->toggle_state, 0);

    // A click on "Reconnect notifications" gives the stream its permit.
    click(bus, service, entry_labelled(menu, "Reconnect notifications")->id);
    // Pumping gives the click handler its turn; try_take succeeds once the permit has been given.
    EXPECT_TRUE(pump_until([&] { return settings->reconnect_signal.try_take(); }));
}

TEST_F(TrayOnBus, ClicksReachTheApplicationAsItExpectsThem) {
    TestWatcher watcher;
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> menu_events;  // id, check state seen
    std::vector<shell::TrayIconEvent> icon_events;

    // The second item is created disabled and the third as the check-mark item, as the layout read
    // back shows.
    ASSERT_TRUE(tray().create_menu({{"plain", "Snake_case", true, false, false},
                                    {"off", "Disabled", false, false, false},
                                    {"startup", "Start at sign-in", true, true, false}})
                    .ok());
    shell::TrayIconSpec spec;
    spec.id = "halyx";
    // A 4 x 4 image of 64 bytes, all 0x80.
    spec.icon = {Image{std::vector<std::uint8_t>(4 * 4 * 4, 0x80), 4, 4}};
    spec.tooltip = "tip";
    auto* t = &tray();
    // t is captured by value; item_checked fails for items without a check mark, recorded as
    // false.
    spec.on_menu_event = [&, t](const std::string& id) {
        auto checked = t->item_checked(id);
        std::lock_guard lock(mutex);
        menu_events.emplace_back(id, checked.ok() && *checked);
    };
    spec.on_icon_event = [&](const shell::TrayIconEvent& e) {
        std::lock_guard lock(mutex);
        icon_events.push_back(e);
    };
    ASSERT_TRUE(tray().create_icon(spec).ok());
    // A second icon with an id in use is refused.
    EXPECT_FALSE(tray().create_icon(spec).ok());
    EXPECT_TRUE(tray().icon_exists("halyx"));
    EXPECT_FALSE(tray().icon_exists("other"));
    ASSERT_TRUE(wait_registrations(watcher, 1));
    const std::string service = watcher.registrations()[0];
    GDBusConnection* bus = watcher.connection();

    auto menu = menu_layout(bus, service);
    ASSERT_EQ(menu.size(), 3u);
    // dbusmenu reads a single underscore as a mnemonic mark, so a literal one goes out doubled.
    EXPECT_EQ(menu[0].label, "Snake__case");

    // The check mark is flipped before the application hears of the click.
    click(bus, service, menu[2].id);
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard lock(mutex);
        return !menu_events.empty();
    }));
    EXPECT_EQ(menu_events[0], (std::pair<std::string, bool>{"startup", true}));
    // 1 means checked.
    EXPECT_EQ(menu_layout(bus, service)[2].toggle_state, 1);

    // A disabled item stays silent; the next click arrives alone.
    click(bus, service, menu[1].id);
    click(bus, service, menu[0].id);
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard lock(mutex);
        return menu_events.size() >= 2;
    }));
    // Time for a late event from the disabled item to arrive before the count is checked.
    pump_for(100ms);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(menu_events.size(), 2u);
        EXPECT_EQ(menu_events[1].first, "plain");
    }

    // Changes from another thread reach the host; unknown items are refused.
    auto worker = std::async(std::launch::async, [t] {
        EXPECT_TRUE(t->set_item_checked("startup", false).ok());
        EXPECT_TRUE(t->set_item_text("plain", "Renamed").ok());
        EXPECT_TRUE(t->set_item_enabled("off", true).ok());
        EXPECT_FALSE(t->set_item_text("missing", "x").ok());
        EXPECT_FALSE(t->item_checked("plain").ok());
    });
    // The result is not checked: get() below waits in any case.
    pump_until([&] { return worker.wait_for(0ms) == std::future_status::ready; });
    worker.get();
    // The layout is read anew on each poll, since the changes reach the bus after the worker
    // returns.
    ASSERT_TRUE(pump_until([&] {
        auto now = menu_layout(bus, service);
        return now.size() == 3 && now[2].toggle_state == 0 && now[0].label == "Renamed" && now[1].enabled;
    }));

    // Activate is the left button, reported as released.
    GVariant* reply = call(bus, service, sni::kItemPath, sni::kItemInterface, sni::kActivate,
                           g_variant_new("(ii)", 10, 10));
    ASSERT_NE(reply, nullptr);
    g_variant_unref(reply);
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard lock(mutex);
        return !icon_events.empty();
    }));
    EXPECT_EQ(icon_events[0].kind, shell::TrayIconEvent::Kind::Click);
    EXPECT_EQ(icon_events[0].button, shell::TrayIconEvent::Button::Left);
    EXPECT_EQ(icon_events[0].state, shell::TrayIconEvent::State::Up);
}

TEST_F(TrayOnBus, RegistersWhenAWatcherAppearsAndAgainWithANewOne) {
    ASSERT_TRUE(tray().create_menu({{"open", "Open Halyx", true, false, false}}).ok());
    shell::TrayIconSpec spec;
    spec.id = "halyx";
    spec.icon = {Image{std::vector<std::uint8_t>(4, 0xff), 1, 1}};
    ASSERT_TRUE(tray().create_icon(spec).ok());
    // No tray host yet: the item waits without failing.
    pump_for(300ms);
    {
        // Destroying the watcher at the end of this block stands for the host going away.
        TestWatcher late;
        ASSERT_TRUE(wait_registrations(late, 1));
        EXPECT_EQ(late.registrations()[0], tray().bus_name());
    }
    // The host restarts: its new watcher learns of the item too.
    TestWatcher next;
    // A new watcher gets the same bus name registered again without the tray being rebuilt.
    ASSERT_TRUE(wait_registrations(next, 1));
    EXPECT_EQ(next.registrations()[0], tray().bus_name());
}

// A tray host's activation token (ProvideXdgActivationToken, sent just before
// the click) reaches the present of the window that click brings forward: on
// X11 the window takes it as its startup id and ends that startup.
TEST(TrayOnDesktop, HostsActivationTokenReachesTheWindowTheClickBringsForward) {
    halyx_desktop::testing::on_desktop([](shell::App& app, shell::gtk::GtkWindows& windows) {
        TestWatcher watcher;
        halyx_desktop::testing::StartupMessages startup;
        shell::WindowSpec main;
        main.label = "main";
        main.url = "about:blank";
        ASSERT_TRUE(windows.build(main).ok());
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(windows.toplevel("main")); }));

        auto& tray = static_cast<shell::gtk::GtkTray&>(app.tray());
        ASSERT_TRUE(tray.create_menu({{"open", "Open Halyx", true, false, false}}).ok());
        shell::TrayIconSpec spec;
        spec.id = "halyx";
        spec.icon = {Image{std::vector<std::uint8_t>(4, 0xff), 1, 1}};
        // Routed to the application's own handlers, so the click brings the window forward as in
        // use.
        spec.on_menu_event = [&app](const std::string& id) { on_tray_menu_event(app, id); };
        spec.on_icon_event = [&app](const shell::TrayIconEvent& e) { on_tray_icon_event(app, e); };
        ASSERT_TRUE(tray.create_icon(spec).ok());
        ASSERT_TRUE(pump_until([&] { return !watcher.registrations().empty(); }));
        const std::string service = watcher.registrations()[0];
        GDBusConnection* bus = watcher.connection();
        auto provide = [&](const char* token) {
            GVariant* reply = call(bus, service, sni::kItemPath, sni::kItemInterface,
                                   sni::kProvideXdgActivationToken, g_variant_new("(s)", token));
            ASSERT_NE(reply, nullptr) << "ProvideXdgActivationToken refused";
            g_variant_unref(reply);
        };

        // A left click.
        provide("tray-activate_TIME100");
        GVariant* reply = call(bus, service, sni::kItemPath, sni::kItemInterface, sni::kActivate,
                               g_variant_new("(ii)", 0, 0));
        ASSERT_NE(reply, nullptr);
        g_variant_unref(reply);
        // Up to 10 s for the startup message with that id to be removed.
        EXPECT_TRUE(pump_until([&] { return startup.removed("tray-activate_TIME100"); }, 10s));

        // "Open Halyx" from the menu, with the window hidden meanwhile.
        ASSERT_TRUE(windows.hide("main").ok());
        provide("tray-open_TIME200");
        auto menu = menu_layout(bus, service);
        ASSERT_EQ(menu.size(), 1u);
        click(bus, service, menu[0].id);
        EXPECT_TRUE(pump_until([&] { return startup.removed("tray-open_TIME200"); }, 10s));
        EXPECT_TRUE(*windows.is_visible("main"));
    });
}
