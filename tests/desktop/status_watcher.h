// A StatusNotifierWatcher for tests, as a tray host runs one: it takes the
// watcher's name on a connection and a thread of its own and records the
// items that register and the signals they send.
#pragma once

#include <gio/gio.h>

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/gtk/gtk_tray.h"

namespace halyx_desktop::testing {

namespace sni = halyx_desktop::shell::gtk::sni;

// Declares only the register method and the read-only property. The items' signals come in through
// a signal subscription in run, not through this interface.
inline const char* const kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "</interface></node>";

// A StatusNotifierWatcher on its own connection and thread, as a tray host runs one.
class TestWatcher {
public:
    // Blocks until the thread has connected, registered its object and asked for the name. ready
    // is a local of this frame that the thread refers to. The thread uses it only up to set_value,
    // which comes before started.get() returns.
    TestWatcher() {
        std::promise<void> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, &ready] { run(ready); });
        started.get();
    }

    ~TestWatcher() {
        // The quit is queued on the watcher's own context, so it runs on the watcher thread. join
        // then waits for run's teardown to finish.
        g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, loop_);
        thread_.join();
    }

    GDBusConnection* connection() const { return connection_; }

    // The names registered so far, in order.
    std::vector<std::string> registrations() {
        // The vtable callback appends from the watcher thread, so the vector is copied out under
        // the lock.
        std::lock_guard lock(mutex_);
        return registered_;
    }

    int signals(const std::string& name) {
        std::lock_guard lock(mutex_);
        // operator[] inserts a zero for a name never seen, so an unseen signal counts as 0.
        return signal_counts_[name];
    }

private:
    void run(std::promise<void>& ready) {
        context_ = g_main_context_new();
        // Making the new context the thread default makes the connection's callbacks and the
        // registered object dispatch on this thread's loop.
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        // A connection of its own on the session bus makes the watcher a different peer from the
        // connection under test.
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        connection_ = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_free(address);

        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        // Static because the registered object keeps the pointer. The second entry answers every
        // property read with true, so items see a host as registered.
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
                const gchar* service = nullptr;
                // "&s" borrows the string from params. Constructing the std::string in push_back
                // copies it before params goes away.
                g_variant_get(params, "(&s)", &service);
                auto* self = static_cast<TestWatcher*>(data);
                {
                    std::lock_guard lock(self->mutex_);
                    self->registered_.push_back(service);
                }
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
               gpointer) -> GVariant* { return g_variant_new_boolean(TRUE); },
            nullptr,
            {}};
        guint object = g_dbus_connection_register_object(connection_, sni::kWatcherPath,
                                                         node->interfaces[0], &vtable, this, nullptr, nullptr);
        // Counts signals by member name from any sender, as long as they carry the item interface
        // and the item path.
        guint subscription = g_dbus_connection_signal_subscribe(
            connection_, nullptr, sni::kItemInterface, nullptr, sni::kItemPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
               gpointer data) {
                auto* self = static_cast<TestWatcher*>(data);
                std::lock_guard lock(self->mutex_);
                self->signal_counts_[signal]++;
            },
            this, nullptr);
        // Flag 4 is D-Bus's do-not-queue. The reply is not checked, so a failed request still lets
        // the constructor return.
        GVariant* owned = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", sni::kWatcherName, 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (owned) g_variant_unref(owned);
        // Signalled only after the object, the subscription and the name request are all in place.
        ready.set_value();

        g_main_loop_run(loop_);

        // Teardown runs only after the loop has quit, undoing setup in reverse.
        g_dbus_connection_signal_unsubscribe(connection_, subscription);
        g_dbus_connection_unregister_object(connection_, object);
        g_dbus_node_info_unref(node);
        // Closing the connection gives up the watcher's name.
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    // Guards registered_ and signal_counts_, which the watcher thread writes while test threads
    // read. The other fields are set before ready is signalled.
    std::mutex mutex_;
    std::vector<std::string> registered_;
    std::map<std::string, int> signal_counts_;
};
}  // namespace halyx_desktop::testing
