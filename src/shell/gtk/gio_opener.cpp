/*
 * Puts GIO and GLib behind the OpenerSystem functions and sends GioOpener's requests through them.
 * open_url runs its work through run_on_main. The notification-settings address goes to a search
 * over the running desktop's settings commands, and any other address goes to the default handler.
 * Each system call turns a GError into a failed Status carrying its message.
 */
#include "shell/gtk/gio_opener.h"

#include <gio/gio.h>

#include <cstdlib>
#include <sstream>

namespace halyx_desktop::shell::gtk {

namespace {

Status open_with_default_handler(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        // A failure that sets no GError gets a fixed text; the message is copied into text before
        // the error is freed.
        std::string text = error ? error->message : "cannot open the address";
        if (error) g_error_free(error);
        return fail(text);
    }
    return success();
}

bool program_installed(const std::string& program) {
    gchar* path = g_find_program_in_path(program.c_str());
    const bool found = path != nullptr;
    g_free(path);
    return found;
}

Status launch_program(const std::vector<std::string>& command) {
    std::vector<gchar*> argv;
    // argv points into command's own strings, so command must outlive the spawn call; the trailing
    // null ends the array as g_spawn_async requires.
    for (const auto& arg : command) argv.push_back(const_cast<gchar*>(arg.c_str()));
    argv.push_back(nullptr);
    GError* error = nullptr;
    // Without DO_NOT_REAP_CHILD GLib leaves no child behind to wait for.
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
        std::string text = error ? error->message : "cannot start " + command.front();
        if (error) g_error_free(error);
        return fail(text);
    }
    return success();
}

}  // namespace

OpenerSystem system_opener() {
    OpenerSystem system;
    system.open_default = open_with_default_handler;
    system.installed = program_installed;
    system.launch = launch_program;
    // An unset XDG_CURRENT_DESKTOP gives an empty string, for which notification_settings_commands
    // yields no command.
    system.current_desktop = [] {
        const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
        return std::string(desktop ? desktop : "");
    };
    return system;
}

std::vector<std::vector<std::string>> notification_settings_commands(const std::string& current_desktop) {
    std::vector<std::vector<std::string>> commands;
    std::istringstream names(current_desktop);
    std::string name;
    // Splits the colon-separated list and matches each name case-sensitively: "ubuntu:GNOME" gives
    // nothing for "ubuntu", then the GNOME command.
    while (std::getline(names, name, ':')) {
        std::vector<std::vector<std::string>> found;
        if (name == "GNOME") {
            found = {{"gnome-control-center", "notifications"}};
        } else if (name == "KDE") {
            found = {{"kcmshell6", "kcm_notifications"},
                     {"kcmshell5", "kcm_notifications"},
                     {"systemsettings", "kcm_notifications"}};
        } else if (name == "XFCE") {
            found = {{"xfce4-notifyd-config"}};
        }
        // A command already listed from an earlier name is not added again, so "KDE:KDE" lists the
        // three KDE commands once each, in order.
        for (auto& command : found) {
            bool seen = false;
            for (const auto& c : commands) seen = seen || c == command;
            if (!seen) commands.push_back(std::move(command));
        }
    }
    return commands;
}

GioOpener::GioOpener(App& app, OpenerSystem system) : app_(app), system_(std::move(system)) {}

Status GioOpener::open_url(const std::string& url) {
    return run_on_main(app_, [&]() -> Status {
        if (url == kNotificationSettingsUrl) return open_notification_settings();
        return system_.open_default(url);
    });
}

Status GioOpener::open_notification_settings() {
    // Only the running desktop's own settings: another desktop's settings
    // program may refuse to run, or change settings that do not apply here.
    for (const auto& command : notification_settings_commands(system_.current_desktop())) {
        // A missing program or a failed launch moves on to the next command: on KDE, kcmshell5 is
        // tried when kcmshell6 is absent or does not start.
        if (!system_.installed(command.front())) continue;
        if (system_.launch(command)) return success();
    }
    // Also reached when the desktop names none of GNOME, KDE or XFCE.
    return fail("no notification settings of this desktop were found");
}

}  // namespace halyx_desktop::shell::gtk
