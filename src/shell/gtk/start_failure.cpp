#include "shell/gtk/start_failure.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstring>

namespace halyx_desktop::shell::gtk {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kUrgencyCritical = 2;

// Calls a method of the notification server within what is left of the time.
GVariant* call(GDBusConnection* bus, const char* method, GVariant* args, const GVariantType* reply,
               std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
        if (args) g_variant_unref(g_variant_ref_sink(args));
        return nullptr;
    }
    // A server that the bus starts on demand counts, within the same time.
    return g_dbus_connection_call_sync(bus, kName, kPath, kName, method, args, reply, G_DBUS_CALL_FLAGS_NONE,
                                       static_cast<int>(std::min<long long>(left, G_MAXINT)), nullptr, nullptr);
}

// Servers that read bodies as markup say so; they get the text escaped.
bool reads_markup(GVariant* capabilities) {
    GVariantIter* iter = nullptr;
    g_variant_get(capabilities, "(as)", &iter);
    bool markup = false;
    const char* capability = nullptr;
    while (g_variant_iter_loop(iter, "&s", &capability))
        if (std::strcmp(capability, "body-markup") == 0) markup = true;
    g_variant_iter_free(iter);
    return markup;
}

}  // namespace

void post_start_failure(const std::string& app_name, const std::string& summary, const std::string& detail,
                        std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    if (GVariant* capabilities = call(bus, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), deadline)) {
        // A file's bytes quoted in the detail need not be UTF-8, which D-Bus texts must be.
        gchar* valid = g_utf8_make_valid(detail.c_str(), static_cast<gssize>(detail.size()));
        std::string body = valid;
        g_free(valid);
        if (reads_markup(capabilities)) {
            gchar* escaped = g_markup_escape_text(body.c_str(), -1);
            body = escaped;
            g_free(escaped);
        }
        g_variant_unref(capabilities);

        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        // The program is not running to be looked at later: the notice stays
        // until the user has seen it.
        g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(kUrgencyCritical));
        GVariant* args = g_variant_new("(susss@asa{sv}i)", app_name.c_str(), 0u, "", summary.c_str(), body.c_str(),
                                       g_variant_new_strv(nullptr, 0), &hints, -1);
        if (GVariant* id = call(bus, "Notify", args, G_VARIANT_TYPE("(u)"), deadline)) g_variant_unref(id);
    }
    g_object_unref(bus);
}

}  // namespace halyx_desktop::shell::gtk
