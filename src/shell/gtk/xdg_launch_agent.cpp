#include "shell/gtk/xdg_launch_agent.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "context/context.h"

namespace halyx_desktop::shell::gtk {

namespace {

constexpr const char* kGroup = G_KEY_FILE_DESKTOP_GROUP;

// Characters that make an argument need quotes in an Exec value.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

std::string quote(const std::string& arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string double_percent(const std::string& s) {
    std::string out;
    for (char c : s) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

// A value of type string as the Desktop Entry specification writes it: a
// backslash, line feed, tab and carriage return escaped wherever they are, a
// space at the start. (GLib's own writer leaves a tab after the start as it is,
// which the specification does not allow.)
std::string string_value(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case ' ': out += i == 0 ? "\\s" : " "; break;
            default: out += text[i];
        }
    }
    return out;
}

std::string take_error(GError* error, const char* fallback) {
    std::string text = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return text;
}

}  // namespace

std::string desktop_exec(const std::vector<std::string>& command) {
    std::string line;
    for (std::size_t i = 0; i < command.size(); ++i) {
        const std::string& arg = command[i];
        const bool needs_quotes =
            i == 0 || arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
        if (i > 0) line += ' ';
        line += double_percent(needs_quotes ? quote(arg) : arg);
    }
    return line;
}

std::string autostart_entry(const std::string& name, const std::string& icon, const std::vector<std::string>& command) {
    if (command.empty()) return {};
    const std::string exec = desktop_exec(command);
    // A key file holds UTF-8 only.
    if (!g_utf8_validate(exec.c_str(), static_cast<gssize>(exec.size()), nullptr) ||
        !g_utf8_validate(name.c_str(), static_cast<gssize>(name.size()), nullptr) ||
        !g_utf8_validate(icon.c_str(), static_cast<gssize>(icon.size()), nullptr))
        return {};
    GKeyFile* file = g_key_file_new();
    g_key_file_set_string(file, kGroup, G_KEY_FILE_DESKTOP_KEY_TYPE, G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
    g_key_file_set_string(file, kGroup, G_KEY_FILE_DESKTOP_KEY_NAME, name.c_str());
    // The program file itself: once it is gone (its package removed), the
    // desktop skips the entry instead of failing to start it at every
    // sign-in. A plain string, not an Exec argument: no quotes, no "%%".
    g_key_file_set_value(file, kGroup, G_KEY_FILE_DESKTOP_KEY_TRY_EXEC, string_value(command.front()).c_str());
    g_key_file_set_value(file, kGroup, G_KEY_FILE_DESKTOP_KEY_EXEC, string_value(exec).c_str());
    g_key_file_set_string(file, kGroup, G_KEY_FILE_DESKTOP_KEY_ICON, icon.c_str());
    g_key_file_set_boolean(file, kGroup, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
    g_key_file_set_boolean(file, kGroup, "X-GNOME-Autostart-enabled", TRUE);
    gsize length = 0;
    gchar* data = g_key_file_to_data(file, &length, nullptr);
    g_key_file_free(file);
    std::string text(data, length);
    g_free(data);
    return text;
}

XdgLaunchAgent::XdgLaunchAgent(App& app, std::vector<std::string> args)
    : app_(app), args_(std::move(args)) {}

Result<std::filesystem::path> XdgLaunchAgent::entry_path() const {
    std::filesystem::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
        config = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        config = std::filesystem::path(home) / ".config";
    } else {
        return fail("cannot find the user's configuration directory");
    }
    return config / "autostart" / (app_.context().config.identifier + ".desktop");
}

Result<bool> XdgLaunchAgent::is_registered() {
    auto path = entry_path();
    if (!path) return fail(path.error());
    std::error_code ec;
    if (!std::filesystem::exists(*path, ec)) {
        if (ec) return fail(ec.message());
        return false;
    }
    GKeyFile* file = g_key_file_new();
    GError* error = nullptr;
    const bool loaded = g_key_file_load_from_file(file, path->c_str(), G_KEY_FILE_NONE, &error);
    if (!loaded) {
        g_key_file_free(file);
        // An entry that is not a valid key file starts nothing.
        if (error && error->domain == G_KEY_FILE_ERROR) {
            g_error_free(error);
            return false;
        }
        return fail(take_error(error, "cannot read the autostart entry"));
    }
    auto flag = [&](const char* key, bool fallback) {
        GError* e = nullptr;
        const gboolean value = g_key_file_get_boolean(file, kGroup, key, &e);
        if (e) {
            g_error_free(e);
            return fallback;
        }
        return static_cast<bool>(value);
    };
    const bool entry = g_key_file_has_group(file, kGroup);
    const bool hidden = flag(G_KEY_FILE_DESKTOP_KEY_HIDDEN, false);
    // GNOME's own switch for an entry the user turned off.
    const bool enabled = flag("X-GNOME-Autostart-enabled", true);
    // An entry whose TryExec names no program (the program file moved or
    // removed) is skipped, as the desktop skips it.
    g_autofree gchar* try_exec = g_key_file_get_string(file, kGroup, G_KEY_FILE_DESKTOP_KEY_TRY_EXEC, nullptr);
    g_autofree gchar* found = try_exec ? g_find_program_in_path(try_exec) : nullptr;
    const bool startable = !try_exec || found;
    g_key_file_free(file);
    return entry && !hidden && enabled && startable;
}

Status XdgLaunchAgent::register_agent() {
    auto path = entry_path();
    if (!path) return fail(path.error());
    // The file the restart starts too: an AppImage's executable lives in a
    // mount that is gone at the next sign-in.
    auto program = app_.program_file();
    if (!program) return fail("cannot find the program file: " + program.error());
    std::vector<std::string> command{program->string()};
    command.insert(command.end(), args_.begin(), args_.end());
    const auto& config = app_.context().config;
    // The icon as the launcher entry names it: the identifier, which names
    // the icon theme's files.
    const std::string data =
        autostart_entry(config.product_name.value_or(config.identifier), config.identifier, command);
    if (data.empty()) return fail("the program file's path is not UTF-8");

    // The directory as the base directory rules want it made: private.
    const std::string dir = path->parent_path().string();
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
        const int err = errno;
        return fail("cannot create " + dir + ": " + std::strerror(err));
    }
    GError* error = nullptr;
    // Written whole to a temporary file and renamed over the entry.
    const bool written =
        g_file_set_contents(path->c_str(), data.data(), static_cast<gssize>(data.size()), &error);
    if (!written) return fail(take_error(error, "cannot write the autostart entry"));
    return success();
}

Status XdgLaunchAgent::remove() {
    auto path = entry_path();
    if (!path) return fail(path.error());
    if (::unlink(path->c_str()) != 0 && errno != ENOENT)
        return fail("cannot remove " + path->string() + ": " + std::strerror(errno));
    return success();
}

}  // namespace halyx_desktop::shell::gtk
