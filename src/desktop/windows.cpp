#include "desktop/windows.h"

#include "context/context.h"
#include "desktop/tray.h"

namespace halyx_desktop {

namespace {

constexpr Rgba kPageBackground{18, 18, 18, 255};

// The schemes that leave the application for the system's default handler.
bool hands_to_system(const std::string& scheme) {
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

void open_externally(shell::App& app, const std::string& address) {
    // Some mail programs attach the file a mailto: address names: a page
    // must not get a local file sent with the user's next message.
    // The opener's failure is nobody's business: the page simply stays.
    (void)app.opener().open_url(url::without_attachments(address));
}

}  // namespace

bool on_main_navigation(shell::App& app, const url::Origin& service, const std::string& address,
                        bool hand_on) {
    if (url::origin_of(address) == service) return true;
    const std::string scheme = url::scheme_of(address);
    if (scheme.empty()) return false;
    if (hand_on && hands_to_system(scheme)) open_externally(app, address);
    return false;
}

shell::NewWindowAnswer on_main_new_window(shell::App& app, const std::string& address) {
    if (hands_to_system(url::scheme_of(address))) open_externally(app, address);
    return shell::NewWindowAnswer::Deny;
}

shell::NewWindowAnswer deny_new_window(const std::string&) { return shell::NewWindowAnswer::Deny; }

// The shell serves its pages only under its own scheme: the local host over
// http or https is nobody's, and a proxy may answer for it with any page.
bool is_local_app_url(const std::string& address) { return context::is_local_page_url(address); }

void hide_instead_of_close(shell::App& app, const std::string& label, shell::WindowEvent& event) {
    if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
    event.prevent_close = true;
    (void)app.windows().hide(label);
}

Status build_main_window(shell::App& app, const url::Url& start, const url::Origin& origin,
                         bool visible) {
    shell::WindowSpec spec;
    spec.label = "main";
    spec.url = start.text;
    spec.local_page = false;
    spec.title = "Halyx";
    spec.width = 1280;
    spec.height = 850;
    spec.min_width = 850;
    spec.min_height = 600;
    spec.zoom_hotkeys = true;
    spec.visible = visible;
    auto* handle = &app;
    spec.on_navigation = [handle, origin](const std::string& address, bool hand_on) {
        return on_main_navigation(*handle, origin, address, hand_on);
    };
    spec.on_new_window = [handle](const std::string& address) {
        return on_main_new_window(*handle, address);
    };
    if (Status st = app.windows().build(spec); !st) return st;
    return app.windows().on_window_event("main", [handle](shell::WindowEvent& event) {
        hide_instead_of_close(*handle, "main", event);
    });
}

namespace {

// The settings and introduction windows: a local page that never leaves the
// local pages and never opens a window.
shell::WindowSpec local_page_window_spec(std::string label, std::string page, std::string title,
                                         int width, int height, int min_width, int min_height) {
    shell::WindowSpec spec;
    spec.label = std::move(label);
    spec.url = std::move(page);
    spec.local_page = true;
    spec.title = std::move(title);
    spec.width = width;
    spec.height = height;
    spec.min_width = min_width;
    spec.min_height = min_height;
    spec.background = kPageBackground;
    spec.centered = true;
    spec.visible = true;
    spec.zoom_hotkeys = true;
    spec.on_navigation = [](const std::string& address, bool) { return is_local_app_url(address); };
    spec.on_new_window = deny_new_window;
    return spec;
}

}  // namespace

shell::WindowSpec settings_window_spec() {
    return local_page_window_spec("settings", "settings.html", "Halyx desktop settings", 760, 850,
                                  560, 600);
}

shell::WindowSpec onboarding_window_spec() {
    return local_page_window_spec("onboarding", "index.html", "Welcome to Halyx", 1040, 780, 740,
                                  660);
}

void open_settings_window(shell::App& app) {
    auto& windows = app.windows();
    if (windows.exists("settings")) {
        if (Status st = windows.show("settings"); !st) {
            set_connection_status(app, st.error());
            return;
        }
        (void)windows.unminimize("settings");
        (void)windows.set_focus("settings");
        return;
    }
    // Two quick requests may both get here; the shell refuses the second
    // window, and that refusal becomes the status line.
    if (Status st = windows.build(settings_window_spec()); !st) set_connection_status(app, st.error());
}

}  // namespace halyx_desktop
