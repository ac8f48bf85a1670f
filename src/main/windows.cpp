/*
 * Builds the main window, keeps its navigation on one origin, denies every new window and hides
 * the window when asked to close.
 */
#include "main/windows.h"

namespace halyx_desktop {

Status build_main_window(shell::App& app, const url::Url& start, const url::Origin& origin,
                         bool visible) {
    shell::WindowSpec spec;
    spec.label = "main";
    spec.url = start.text;
    spec.title = "Halyx";
    spec.width = 1280;
    spec.height = 850;
    spec.min_width = 850;
    spec.min_height = 600;
    spec.visible = visible;
    // The origin is captured by value, so the rule keeps working after the caller's argument is
    // gone.
    spec.on_navigation = [origin](const std::string& address) {
        return url::origin_of(address) == origin;
    };
    spec.on_new_window = [](const std::string&) { return shell::NewWindowAnswer::Deny; };
    if (Status st = app.windows().build(spec); !st) return st;
    // The close handler captures app by reference, so app must outlive the window.
    return app.windows().on_window_event("main", [&app](shell::WindowEvent& event) {
        if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
        event.prevent_close = true;
        (void)app.windows().hide("main");
    });
}

bool is_local_app_url(const std::string&) { return false; }

void open_settings_window(shell::App&) {}

}  // namespace halyx_desktop
