/*
 * Builds the application menu and turns its View items into text-size changes. build_app_menu
 * installs app_menu_model and routes each menu event id to on_zoom_menu_event. That handler
 * computes the size with next_zoom, saves it in the signed-in account's preferences and applies it
 * to the main window. apply_zoom reapplies the stored size to both windows.
 */
#include "desktop/app_menu.h"

#include <algorithm>

#include "context/context.h"
#include "desktop/tray.h"
#include "preferences/store.h"

namespace halyx_desktop {

namespace {

// Sizes move in steps of 0.1 and are clamped to 0.25–5.0. From 4.95, zoom-in gives 5.0, and from
// 0.3, zoom-out gives 0.25.
constexpr double kZoomStep = 0.1;
constexpr double kZoomMin = 0.25;
constexpr double kZoomMax = 5.0;

shell::MenuEntry predefined(shell::PredefinedItem item, std::string text = {}) {
    shell::MenuEntry entry;
    entry.predefined = item;
    entry.text = std::move(text);
    return entry;
}

// The id given here is the string that on_menu_event passes to on_zoom_menu_event; predefined
// entries carry none.
shell::MenuEntry item(std::string id, std::string text, std::string accelerator) {
    shell::MenuEntry entry;
    entry.id = std::move(id);
    entry.text = std::move(text);
    entry.accelerator = std::move(accelerator);
    return entry;
}

}  // namespace

std::vector<shell::Submenu> app_menu_model() {
    using P = shell::PredefinedItem;
    return {
        {"Halyx", {predefined(P::About, "About Halyx"), predefined(P::Hide), predefined(P::Quit)}},
        {"Edit",
         {predefined(P::Undo), predefined(P::Redo), predefined(P::Cut), predefined(P::Copy),
          predefined(P::Paste), predefined(P::SelectAll)}},
        {"View",
         {item("zoom-in", "Larger text", "CmdOrCtrl+="), item("zoom-out", "Smaller text", "CmdOrCtrl+-"),
          item("zoom-reset", "Actual size", "CmdOrCtrl+0")}},
    };
}

Status build_app_menu(shell::App& app) {
    // Before anything else, so that a second registration in one process
    // fails before a menu is touched.
    if (Status st = app.notifier().set_notifying_application(app.context().config.identifier); !st)
        return st;
    if (Status st = app.app_menu().set_app_menu(app_menu_model()); !st) return st;
    // The handler keeps a pointer to the app rather than a copy, so the app must outlive the
    // installed menu handler.
    auto* handle = &app;
    app.app_menu().on_menu_event([handle](const std::string& id) { on_zoom_menu_event(*handle, id); });
    return success();
}

std::optional<double> next_zoom(double z, const std::string& id) {
    if (id == "zoom-in") return std::min(z + kZoomStep, kZoomMax);
    if (id == "zoom-out") return std::max(z - kZoomStep, kZoomMin);
    if (id == "zoom-reset") return 1.0;
    return std::nullopt;
}

void on_zoom_menu_event(shell::App& app, const std::string& id) {
    const double z = preferences::current_preferences(app).zoom;
    const auto zoom = next_zoom(z, id);
    // Any id other than the three View items returns here, before preferences or windows are
    // touched.
    if (!zoom) return;
    // With no signed-in account, the size is applied to the window but not saved. With an account,
    // a failed save leaves the window at its old size.
    if (auto account = preferences::signed_in_account(app)) {
        // The save refuses when the account changed since it was read; its
        // own text is not shown.
        Status saved = preferences::update_account_preferences(
            app, *account, [&](preferences::Preferences& p) { p.zoom = *zoom; });
        if (!saved) {
            set_connection_status(app, "Could not save text size");
            return;
        }
    }
    auto& windows = app.windows();
    // Only the main window changes here; the onboarding window keeps its size until apply_zoom
    // runs.
    if (windows.exists("main")) (void)windows.set_zoom("main", *zoom);
}

void apply_zoom(shell::App& app) {
    const double zoom = preferences::current_preferences(app).zoom;
    auto& windows = app.windows();
    for (const char* label : {"main", "onboarding"})
        if (windows.exists(label)) (void)windows.set_zoom(label, zoom);
}

}  // namespace halyx_desktop
