/*
 * Builds the tray menu and icon and keeps them in step with shared state. The connection text and
 * unread count live in Settings under separate mutexes. set_connection_status changes them, and
 * refresh_tray copies them, adds the mute and update state, and rewrites the item texts, tooltip
 * and icon. Menu clicks arrive as ids at on_tray_menu_event, and left-button releases bring the
 * app forward. refresh_loop repeats the refresh every 30 seconds.
 */
#include "desktop/tray.h"

#include <memory>

#include "core/embedded.h"
#include "core/unread_dot.h"
#include "desktop/records.h"
#include "desktop/autostart.h"
#include "desktop/windows.h"
#include "notifications/notification.h"
#include "onboarding/flow.h"
#include "onboarding/forward.h"
#include "preferences/alerts.h"
#include "preferences/settings.h"
#include "preferences/store.h"
#include "updates/updates.h"

namespace halyx_desktop {

namespace {

// The one status text that keeps the unread count; set_connection_status clears the count for any
// other text.
constexpr const char* kConnected = "Notifications connected";

// The compiled-in icon at the sizes tray hosts draw, decoded once: together a
// few tens of kilobytes on the bus at each change, where the 512-pixel
// original would be a mebibyte. Each refresh draws on copies.
const Result<shell::TrayImages>& tray_icon_images() {
    // A function-local static, so the lambda runs once, on the first call. Its result, the images
    // or the first decode failure, is returned to every later caller and never retried.
    static const Result<shell::TrayImages> decoded = []() -> Result<shell::TrayImages> {
        shell::TrayImages images;
        for (auto png : embedded_tray_icon_pngs()) {
            auto image = decode_png(png);
            if (!image) return fail(image.error());
            images.push_back(std::move(*image));
        }
        return images;
    }();
    return decoded;
}

}  // namespace

// These ids must match those in TrayItems and StartupItem, which refresh_tray and the startup
// handler use to address rows.
std::vector<shell::TrayMenuItem> tray_menu_items(bool start_at_sign_in) {
    return {
        {"open", "Open Halyx", true, false, false},
        {"connection", "Connecting", false, false, false},
        {"unread", "Unread notifications: unavailable", false, false, false},
        {"reconnect", "Reconnect notifications", true, false, false},
        {"settings", "Desktop settings", true, false, false},
        {"mute", "Mute alerts for one hour", false, false, false},
        {"resume", "End temporary mute", false, false, false},
        {"introduction", "Getting started", true, false, false},
        {"startup", "Start at sign-in", true, true, start_at_sign_in},
        {"test", "Test Windows notification", true, false, false},
        {"quit", "Quit Halyx (stops notifications)", true, false, false},
    };
}

Status build_tray(shell::App& app) {
    // If the launch agent cannot be queried, no tray is built at all.
    auto registered = app.launch_agent().is_registered();
    if (!registered) return fail(registered.error());
    return create_tray(app, *registered);
}

Status create_tray(shell::App& app, bool start_at_sign_in) {
    auto& tray = app.tray();
    // 1, 2. The items and the menu; the records around the menu.
    app.manage(std::make_shared<StartupItem>());
    if (Status st = tray.create_menu(tray_menu_items(start_at_sign_in)); !st) return st;
    app.manage(std::make_shared<TrayItems>());

    // 3. The icon image, at each of its sizes.
    const auto& icon = tray_icon_images();
    // A decode failure fails create_tray after the menu has been created, leaving a menu without
    // an icon.
    if (!icon) return fail(icon.error());

    // 4. The icon, which lives until the process ends.
    shell::TrayIconSpec spec;
    spec.id = kTrayIconId;
    spec.icon = *icon;
    spec.tooltip = "Halyx — Connecting notifications";
    spec.menu_on_left_click = false;
    auto* handle = &app;
    spec.on_menu_event = [handle](const std::string& id) { on_tray_menu_event(*handle, id); };
    spec.on_icon_event = [handle](const shell::TrayIconEvent& e) { on_tray_icon_event(*handle, e); };
    return tray.create_icon(spec);
}

void on_tray_menu_event(shell::App& app, const std::string& id) {
    if (id == "open") {
        onboarding::bring_app_forward(app);
    } else if (id == "reconnect") {
        // Reconnect only signals the waiting side; without Settings the click is ignored.
        if (auto settings = app.state<preferences::Settings>()) settings->reconnect_signal.notify();
    } else if (id == "settings") {
        auto* handle = &app;
        // The window is opened on a runtime thread, so the menu handler returns at once.
        app.runtime().spawn([handle](std::stop_token) { open_settings_window(*handle); });
    } else if (id == "mute" || id == "resume") {
        // "mute" sets 3600 seconds, one hour; "resume" sets 0. The store's error text becomes the
        // status line.
        Status st = preferences::set_mute(app, id == "mute" ? 3600 : 0);
        if (!st) set_connection_status(app, st.error());
    } else if (id == "introduction") {
        auto* handle = &app;
        app.runtime().spawn([handle](std::stop_token) { onboarding::open_introduction(*handle); });
    } else if (id == "startup") {
        // The shell has already toggled the check mark by the click.
        auto checked = app.tray().item_checked(StartupItem{}.id);
        // If the check state cannot be read, the click is taken as turning startup on.
        const bool requested = checked ? *checked : true;
        if (!apply_start_at_sign_in(app, requested)) {
            (void)app.tray().set_item_checked(StartupItem{}.id, !requested);
            set_connection_status(app, "Could not change startup setting");
        }
    } else if (id == "test") {
        Status st = notifications::spawn_notification_thread(
            app, "Halyx notifications are ready",
            "Halyx can show desktop alerts while its window is closed.", std::nullopt);
        if (!st) set_connection_status(app, "Could not display a desktop notification");
    } else if (id == "quit") {
        app.exit(0);
    }
    // "connection", "unread" and unknown ids: nothing.
}

void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event) {
    using E = shell::TrayIconEvent;
    // Only a left-button release counts, so one press and release brings the app forward once.
    if (event.kind == E::Kind::Click && event.button == E::Button::Left && event.state == E::State::Up)
        onboarding::bring_app_forward(app);
}

void set_connection_status(shell::App& app, const std::string& text) {
    auto settings = app.state<preferences::Settings>();
    if (!settings) return;
    {
        std::lock_guard lock(settings->connection.mutex);
        settings->connection.value = text;
    }
    // The unread lock is taken only after the connection lock has been released, so the two are
    // never held together.
    if (text != kConnected) {
        std::lock_guard lock(settings->unread.mutex);
        settings->unread.value.reset();
    }
    // Called after both locks are released, since refresh_tray takes the same locks again.
    refresh_tray(app);
}

TrayTexts tray_texts(const std::string& status, std::optional<std::uint64_t> unread,
                     bool alerts_paused, bool update_ready) {
    // tray_texts("Connecting", 3, true, false) gives "Connecting · Alerts paused", "Unread
    // notifications: 3" and "Halyx · Connecting · Alerts paused".
    const std::string suffix = alerts_paused ? " · Alerts paused" : "";
    TrayTexts t;
    t.settings = update_ready ? "Desktop settings · Update ready" : "Desktop settings";
    t.connection = status + suffix;
    t.unread = unread ? "Unread notifications: " + std::to_string(*unread)
                      : "Unread notifications: unavailable";
    t.tooltip = "Halyx · " + status + suffix;
    return t;
}

void refresh_tray(shell::App& app) {
    auto settings = app.state<preferences::Settings>();
    if (!settings) return;

    // 1. Copies of the state, one lock at a time.
    std::optional<std::uint64_t> unread;
    {
        std::lock_guard lock(settings->unread.mutex);
        unread = settings->unread.value;
    }
    std::string status;
    {
        std::lock_guard lock(settings->connection.mutex);
        status = settings->connection.value;
    }

    // 2. The suffix of the signed-in account's mute and quiet hours.
    const bool paused =
        preferences::alerts_suppressed(preferences::current_preferences(app), app.clock());

    // The texts are built from copies, so no state lock is held while the tray is changed.
    const auto texts = tray_texts(status, unread, paused, updates::update_ready(app));
    auto& tray = app.tray();
    // 3. The menu items; failed changes keep the old values.
    if (auto items = app.state<TrayItems>()) {
        (void)tray.set_item_text(items->settings, texts.settings);
        (void)tray.set_item_text(items->connection, texts.connection);
        (void)tray.set_item_text(items->unread, texts.unread);
        (void)tray.set_item_enabled(items->mute, preferences::signed_in_account(app).has_value());
        (void)tray.set_item_enabled(items->resume, preferences::signed_in_account(app).has_value());
    }

    // 4. The icon: tooltip and image with or without the dot, which each
    // size carries drawn at its own scale.
    if (!tray.icon_exists(kTrayIconId)) return;
    (void)tray.set_tooltip(texts.tooltip);
    const auto& decoded = tray_icon_images();
    if (!decoded) return;
    // The dot is drawn on a copy, so the cached images stay plain. An unknown count or 0 gives the
    // plain icon.
    shell::TrayImages images = *decoded;
    if (unread && *unread > 0)
        for (auto& image : images) draw_unread_dot(image);
    (void)tray.set_icon(images);
}

void refresh_loop(shell::App& app, std::stop_token stop) {
    while (shell::sleep_for(std::chrono::seconds(30), stop)) refresh_tray(app);
}

}  // namespace halyx_desktop
