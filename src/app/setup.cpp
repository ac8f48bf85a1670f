#include "app/setup.h"

#include <sys/stat.h>

#include <memory>

#include "core/build_config.h"
#include "context/context.h"
#include "core/atomic_file.h"
#include "core/embedded.h"
#include "desktop/app_menu.h"
#include "desktop/records.h"
#include "desktop/tray.h"
#include "desktop/windows.h"
#include "onboarding/history.h"
#include "onboarding/onboarding.h"
#include "preferences/settings.h"
#include "preferences/store.h"
#include "stream/supervisor.h"
#include "updates/updates.h"

namespace halyx_desktop {

namespace {

// Any entry of that name counts; a failure to read its metadata counts as missing.
bool marker_exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A stored file that stops the start: which file, then what is wrong with it.
std::string file_failure(const std::filesystem::path& file, const std::string& text) {
    return file.string() + ": " + text;
}

}  // namespace

Result<ServiceOrigin> parse_service_origin(const std::string& text) {
    auto parsed = url::parse(text);
    if (!parsed) return fail("Invalid HALYX_DESKTOP_URL");
    const auto& u = *parsed;
    // libcurl drops an empty fragment, so a "#" in the text counts as one.
    if (u.scheme != "https" || !u.user.empty() || !u.password.empty() || u.path != "/" ||
        u.query || u.fragment || text.find('#') != std::string::npos) {
        return fail("HALYX_DESKTOP_URL must be an HTTPS origin (debug builds also allow HTTP localhost)");
    }
    return ServiceOrigin{u, url::origin_of(u)};
}

Status check_update_feed(const std::string& text, const ServiceOrigin& service) {
    auto parsed = url::parse(text);
    if (!parsed || parsed->scheme != "https" || !parsed->user.empty() || !parsed->password.empty() ||
        parsed->host != service.address.host)
        return fail("HALYX_UPDATE_FEED_URL must be an HTTPS address on the service host");
    return success();
}

bool started_from_tray(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == "--tray") return true;
    return false;
}

Status setup_app(shell::App& app) {
    // 1. The compiled-in service origin.
    auto service = parse_service_origin(build::kServiceUrl);
    if (!service) return fail(service.error());
    if (Status st = check_update_feed(build::kUpdateFeedUrl, *service); !st) return st;

    // 2. The application data directory.
    auto dir = app.app_data_dir();
    if (!dir) return fail(dir.error());
    if (Status st = atomic_file::create_private_directories(*dir); !st) return st;

    // 3. The notification icon, replaced at every start.
    const auto icon_path = *dir / "notification-icon.png";
    const auto icon = embedded_icon_png();
    const std::string_view icon_bytes(reinterpret_cast<const char*>(icon.data()), icon.size());
    if (Status st = atomic_file::write_whole(icon_path, icon_bytes); !st)
        return fail(file_failure(icon_path, st.error()));
    app.manage(std::make_shared<NotificationIcon>(NotificationIcon{icon_path}));

    // 4. Preferences.
    const auto preferences_path = *dir / "preferences.json";
    auto loaded = preferences::load_preferences(preferences_path);
    if (!loaded) return fail(file_failure(preferences_path, loaded.error()));

    // 5, 6. The preferences and update state.
    app.manage(std::make_shared<preferences::Settings>(preferences_path, std::move(*loaded)));
    app.manage(std::make_shared<updates::Updates>());

    // 7. The introduction state.
    const auto history_path = *dir / "onboarding.json";
    auto completed = onboarding::load_history(history_path);
    if (!completed) return fail(file_failure(history_path, completed.error()));
    app.manage(std::make_shared<onboarding::Onboarding>(*dir, std::move(*completed)));

    // 8. The notifying application and the application menu.
    if (Status st = build_app_menu(app); !st) return st;

    // 9. Start hidden only when started at sign-in and a choice was once applied.
    const bool visible =
        !(started_from_tray(app.args()) && marker_exists(*dir / "autostart-configured"));

    // 10. The main window on the service's sign-in page.
    auto start = url::join(service->address, "sign-in");
    if (!start) return fail(start.error());
    if (Status st = build_main_window(app, *start, service->origin, visible); !st) return st;

    // 11. The tray.
    if (Status st = build_tray(app); !st) return st;

    // 12. The background tasks.
    auto* handle = &app;
    app.runtime().spawn([handle, address = service->address, data_dir = *dir](std::stop_token stop) {
        stream::run_notification_stream(*handle, address, data_dir, stop);
    });
    app.runtime().spawn([handle](std::stop_token stop) { updates::auto_update_loop(*handle, stop); });
    app.runtime().spawn([handle](std::stop_token stop) { refresh_loop(*handle, stop); });

    // 13.
    return success();
}

}  // namespace halyx_desktop
