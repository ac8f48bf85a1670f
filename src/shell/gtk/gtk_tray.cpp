/*
 * Exports the application's tray as a StatusNotifierItem on the session bus, with its menu served
 * by a dbusmenu server. The public setters change a model in Impl under its mutex from any thread,
 * then post the matching GLib update to the main thread through on_main. create_menu and
 * create_icon run on the main thread and must come in that order. Bus callbacks, name-owner
 * callbacks and menu activations hold only a weak pointer to Impl, so any that arrive once the
 * tray is gone do nothing. Registration with the watcher waits until the name is owned and a
 * watcher is present, and runs again each time a watcher appears.
 */
#include "shell/gtk/gtk_tray.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include "context/context.h"

namespace halyx_desktop::shell::gtk {

namespace sni {

// Every property is declared read-only, so GDBus answers a Set with an error itself and the vtable
// needs no setter.
std::string item_introspection_xml() {
    auto property = [](const char* name, const char* type) {
        return std::string("<property name='") + name + "' type='" + type + "' access='read'/>";
    };
    auto method = [](const char* name, const std::string& args) {
        return std::string("<method name='") + name + "'>" + args + "</method>";
    };
    // Activate, SecondaryActivate and ContextMenu all take these x and y arguments.
    const std::string xy = "<arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/>";
    const std::string scroll =
        "<arg name='delta' type='i' direction='in'/><arg name='orientation' type='s' direction='in'/>";
    return std::string("<node><interface name='") + kItemInterface + "'>" +
           property(kId, "s") + property(kCategory, "s") + property(kTitle, "s") +
           property(kStatus, "s") + property(kWindowId, "i") + property(kIconName, "s") +
           property(kIconThemePath, "s") + property(kIconPixmap, "a(iiay)") +
           property(kToolTip, "(sa(iiay)ss)") + property(kMenu, "o") + property(kItemIsMenu, "b") +
           method(kActivate, xy) + method(kSecondaryActivate, xy) + method(kContextMenu, xy) +
           method(kScroll, scroll) +
           method(kProvideXdgActivationToken, "<arg name='token' type='s' direction='in'/>") +
           "<signal name='" + kNewIcon + "'/>" + "<signal name='" +
           kNewToolTip + "'/>" + "</interface></node>";
}

// Returns an empty vector when the buffer is not exactly width*height*4 bytes; callers treat that
// as an unusable image. A 2x1 image needs 8 bytes.
std::vector<std::uint8_t> argb_from_rgba(const Image& image) {
    const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
    if (image.rgba.size() != pixels * 4) return {};
    std::vector<std::uint8_t> out(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* p = &image.rgba[i * 4];
        std::uint8_t* q = &out[i * 4];
        // Alpha moves to the front and R, G, B each shift one place: RGBA (10,20,30,255) becomes
        // (255,10,20,30).
        q[0] = p[3];
        q[1] = p[0];
        q[2] = p[1];
        q[3] = p[2];
    }
    return out;
}

// Doubles every underscore, so "Save_As" becomes "Save__As" and shows one underscore instead of a
// mnemonic.
std::string escape_label(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

}  // namespace sni

namespace {

// Process-wide, so two trays in the same process get different bus names.
std::atomic<int> item_counter{0};

// Takes ownership of the error and frees it; a null error or message gives "unknown error".
std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// A floating empty array, for an icon or tooltip that has no image.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// One pixmap a size; the host picks the one that fits where it draws.
GVariant* pixmaps_of(const TrayImages& images) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (const auto& image : images) {
        auto argb = sni::argb_from_rgba(image);
        // A malformed image is skipped, not reported, so the array can end up empty.
        if (argb.empty()) continue;
        // GLib copies the bytes, so argb may go out of scope after this call.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(image.width),
                              static_cast<gint32>(image.height), bytes);
    }
    return g_variant_builder_end(&builder);
}

// An empty list counts as well formed.
bool well_formed(const TrayImages& images) {
    return std::all_of(images.begin(), images.end(), [](const Image& i) {
        return i.rgba.size() == static_cast<std::size_t>(i.width) * i.height * 4;
    });
}

// Order matters, and lists of different lengths never compare equal.
bool same_images(const TrayImages& a, const TrayImages& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Image& x, const Image& y) {
        return x.width == y.width && x.height == y.height && x.rgba == y.rgba;
    });
}

}  // namespace

// Held by shared_ptr so that GLib callbacks can keep weak pointers to it and find it gone once the
// tray is destroyed.
struct GtkTray::Impl {
    explicit Impl(App& a) : app(a) {}

    App& app;

    // The tray as the application set it; any thread, under the mutex.
    mutable std::mutex mutex;
    std::vector<TrayMenuItem> items;
    // Set once, so a second create_menu fails.
    bool menu_created = false;
    // Unset until create_icon succeeds; the setters for tooltip and icon refuse until then.
    std::optional<std::string> icon_id;
    std::string title;
    std::string tooltip;
    TrayImages images;
    bool menu_on_activate = false;
    std::function<void(const std::string&)> on_menu_event;
    std::function<void(const TrayIconEvent&)> on_icon_event;
    std::string bus_name;

    // GLib objects: main thread only.
    DbusmenuServer* server = nullptr;
    DbusmenuMenuitem* root = nullptr;
    // Menu item id to its dbusmenu item and the activation handler's id; both are released in
    // shutdown.
    std::map<std::string, std::pair<DbusmenuMenuitem*, gulong>> handles;
    GDBusConnection* bus = nullptr;
    guint object_id = 0;
    guint own_id = 0;
    guint watch_id = 0;
    // Set and cleared by the name-owner callbacks; with watcher_present it gates
    // register_with_watcher.
    bool name_owned = false;
    bool watcher_present = false;
    // A sunk reference, replaced whole by apply_icon and read by on_get_property; touched only on
    // the main thread, so it needs no mutex.
    GVariant* pixmaps = nullptr;

    // Returns a pointer into items, so the caller must hold the mutex for as long as it uses it.
    TrayMenuItem* find(const std::string& id) {
        for (auto& i : items)
            if (i.id == id) return &i;
        return nullptr;
    }

    // Copies the model's state of one item into its dbusmenu item.
    void apply_item(const std::string& id) {
        // Items without a handle, which create_menu has not built yet, are skipped.
        auto it = handles.find(id);
        if (it == handles.end()) return;
        // The item is copied under the lock and the dbusmenu calls run after it is released, so no
        // GLib call runs with the mutex held.
        TrayMenuItem copy;
        {
            std::lock_guard lock(mutex);
            auto* item = find(id);
            if (!item) return;
            copy = *item;
        }
        DbusmenuMenuitem* mi = it->second.first;
        dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL,
                                       sni::escape_label(copy.text).c_str());
        dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, copy.enabled);
        // Items without a check mark never get toggle properties.
        if (copy.check) {
            dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                           DBUSMENU_MENUITEM_TOGGLE_CHECK);
            dbusmenu_menuitem_property_set_int(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                               copy.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                            : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
        }
    }

    void emit(const char* signal) {
        // Before create_icon there is no connection, and changes are simply not announced.
        if (!bus) return;
        g_dbus_connection_emit_signal(bus, nullptr, sni::kItemPath, sni::kItemInterface, signal,
                                      nullptr, nullptr);
    }

    // The host rereads the ToolTip property on this signal, and on_get_property reads the text
    // under the lock.
    void apply_tooltip() { emit(sni::kNewToolTip); }

    void apply_icon() {
        GVariant* fresh;
        {
            std::lock_guard lock(mutex);
            // ref_sink takes ownership of the floating variant, so the old one can be unreferenced
            // below.
            fresh = g_variant_ref_sink(pixmaps_of(images));
        }
        if (pixmaps) g_variant_unref(pixmaps);
        pixmaps = fresh;
        emit(sni::kNewIcon);
    }

    // A click on a menu item. Check marks do not flip themselves in dbusmenu,
    // so the shell flips them before the application hears of the click.
    void activated(const std::string& id) {
        // The handler is copied under the lock and called after it is released: std::mutex is not
        // recursive, and a handler that calls the tray's setters would otherwise deadlock.
        std::function<void(const std::string&)> handler;
        bool toggled = false;
        {
            std::lock_guard lock(mutex);
            auto* item = find(id);
            // Clicks on unknown or disabled items are ignored, and a disabled check mark does not
            // flip.
            if (!item || !item->enabled) return;
            if (item->check) {
                item->checked = !item->checked;
                toggled = true;
            }
            handler = on_menu_event;
        }
        if (toggled) apply_item(id);
        if (handler) handler(id);
    }

    void icon_event(TrayIconEvent::Button button) {
        std::function<void(const TrayIconEvent&)> handler;
        {
            std::lock_guard lock(mutex);
            handler = on_icon_event;
        }
        // The host reports only the press as a whole, so every event is a Click with state Up.
        if (handler) handler(TrayIconEvent{TrayIconEvent::Kind::Click, button, TrayIconEvent::State::Up});
    }

    // The registration handshake: the item is exported, its name owned and a
    // watcher present; then the watcher is told the name. Runs again whenever
    // the watcher's owner changes, since a new watcher knows no items.
    void register_with_watcher() {
        // Called from both owner callbacks; whichever of the two conditions arrives last performs
        // the registration.
        if (!bus || !name_owned || !watcher_present) return;
        std::string name;
        {
            std::lock_guard lock(mutex);
            name = bus_name;
        }
        // Asynchronous with the default timeout, so the main thread never waits for the watcher.
        g_dbus_connection_call(
            bus, sni::kWatcherName, sni::kWatcherPath, sni::kWatcherInterface, sni::kRegisterItem,
            g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer) {
                // A refusal leaves the item unregistered until the next watcher.
                GError* error = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (reply) g_variant_unref(reply);
                if (error) g_error_free(error);
            },
            nullptr);
    }

    // Bus names and the object go first so that no callback sees the menu half torn down; ids and
    // pointers are zeroed, so a second call does nothing.
    void shutdown() {
        if (watch_id) g_bus_unwatch_name(watch_id);
        if (own_id) g_bus_unown_name(own_id);
        if (object_id && bus) g_dbus_connection_unregister_object(bus, object_id);
        watch_id = own_id = object_id = 0;
        for (auto& [id, handle] : handles) {
            // Disconnecting the handler runs its closure's destroy notify, which deletes that
            // item's Activation.
            g_signal_handler_disconnect(handle.first, handle.second);
            g_object_unref(handle.first);
        }
        handles.clear();
        if (server) g_object_unref(server);
        if (root) g_object_unref(root);
        server = nullptr;
        root = nullptr;
        if (pixmaps) g_variant_unref(pixmaps);
        pixmaps = nullptr;
        if (bus) g_object_unref(bus);
        bus = nullptr;
    }
};

namespace {

using WeakImpl = std::weak_ptr<GtkTray::Impl>;

// A heap-allocated weak pointer handed to GLib as user data; GLib calls free_weak when it drops
// the registration.
gpointer weak_data(const std::shared_ptr<GtkTray::Impl>& impl) { return new WeakImpl(impl); }
void free_weak(gpointer data) { delete static_cast<WeakImpl*>(data); }
// Returns null once the Impl is destroyed, so every callback must check it.
std::shared_ptr<GtkTray::Impl> lock_weak(gpointer data) { return static_cast<WeakImpl*>(data)->lock(); }

// Per-item closure data: the id lets one callback serve every menu item.
struct Activation {
    WeakImpl impl;
    std::string id;
};

void on_item_activated(DbusmenuMenuitem*, guint, gpointer data) {
    auto* activation = static_cast<Activation*>(data);
    if (auto impl = activation->impl.lock()) impl->activated(activation->id);
}

// The call is answered before any event is passed on, so the host is not kept waiting on the
// application's handler.
void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto impl = lock_weak(data);
    const std::string name = method;
    if (name == sni::kProvideXdgActivationToken) {
        // The host sends it just before the Activate or menu event it is
        // for: the window that event brings forward presents with it.
        const gchar* token = nullptr;
        g_variant_get(parameters, "(&s)", &token);
        if (impl && token) impl->app.windows().use_activation_token(token);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    if (name == sni::kActivate || name == sni::kSecondaryActivate || name == sni::kContextMenu ||
        name == sni::kScroll) {
        // ContextMenu and Scroll are accepted but do nothing further.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                              "unknown method %s", method);
        return;
    }
    // The reply has gone out; a tray that is gone only skips the event.
    if (!impl) return;
    // Activate is the primary (left) click; the host shows the menu itself.
    if (name == sni::kActivate) impl->icon_event(TrayIconEvent::Button::Left);
    // SecondaryActivate is reported as the middle button.
    if (name == sni::kSecondaryActivate) impl->icon_event(TrayIconEvent::Button::Middle);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError** error, gpointer data) {
    auto impl = lock_weak(data);
    if (!impl) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "the tray is gone");
        return nullptr;
    }
    const std::string name = property;
    // Handled before the lock because pixmaps is only written on the main thread, where the object
    // was registered and where this callback runs.
    if (name == sni::kIconPixmap)
        return impl->pixmaps ? g_variant_ref(impl->pixmaps) : empty_pixmaps();
    std::lock_guard lock(impl->mutex);
    // An empty Id before create_icon has set one.
    if (name == sni::kId) return g_variant_new_string(impl->icon_id.value_or("").c_str());
    if (name == sni::kCategory) return g_variant_new_string(sni::kCategoryApplication);
    if (name == sni::kTitle) return g_variant_new_string(impl->title.c_str());
    if (name == sni::kStatus) return g_variant_new_string(sni::kStatusActive);
    if (name == sni::kWindowId) return g_variant_new_int32(0);
    // The icon travels only as pixmaps, so the name and theme path stay empty.
    if (name == sni::kIconName || name == sni::kIconThemePath) return g_variant_new_string("");
    if (name == sni::kToolTip)
        return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), impl->tooltip.c_str(), "");
    if (name == sni::kMenu) return g_variant_new_object_path(sni::kMenuPath);
    // False: the host calls Activate on a left click and opens the menu otherwise.
    if (name == sni::kItemIsMenu) return g_variant_new_boolean(impl->menu_on_activate);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", property);
    return nullptr;
}

// No set_property: every property is read-only.
const GDBusInterfaceVTable kItemVTable = {on_method_call, on_get_property, nullptr, {}};

GDBusInterfaceInfo* item_interface() {
    // Parsed once and kept for the life of the process; a parse failure leaves null, and
    // create_icon then fails.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(sni::item_introspection_xml().c_str(), nullptr);
    return node ? node->interfaces[0] : nullptr;
}

}  // namespace

GtkTray::GtkTray(App& app) : app_(app), impl_(std::make_shared<Impl>(app)) {}

// Releases the bus names, object and menu; callbacks that arrive later find their weak pointer
// expired once impl_ is released.
GtkTray::~GtkTray() { impl_->shutdown(); }

void GtkTray::on_main(std::function<void(Impl&)> work) {
    if (app_.on_main_thread()) {
        work(*impl_);
        return;
    }
    // The posted work holds only a weak pointer, so work for a tray destroyed before it runs is
    // dropped.
    app_.post_to_main([weak = WeakImpl(impl_), work = std::move(work)] {
        if (auto impl = weak.lock()) work(*impl);
    });
}

Status GtkTray::create_menu(const std::vector<TrayMenuItem>& items) {
    return run_on_main(app_, [&]() -> Status {
        auto& impl = *impl_;
        // Ids must be non-empty and unique; checking before the lock means a failed call leaves no
        // state behind.
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].id.empty()) return fail("a tray menu item needs an id");
            for (std::size_t j = 0; j < i; ++j)
                if (items[j].id == items[i].id) return fail("two tray menu items with the id " + items[i].id);
        }
        {
            std::lock_guard lock(impl.mutex);
            if (impl.menu_created) return fail("the tray menu already exists");
            impl.menu_created = true;
            impl.items = items;
        }
        // The root takes dbusmenu id 0 and the items 1, 2, 3 in the order given.
        impl.root = dbusmenu_menuitem_new_with_id(0);
        gint next_id = 1;
        for (const auto& item : items) {
            DbusmenuMenuitem* mi = dbusmenu_menuitem_new_with_id(next_id++);
            // Owned by the signal closure and deleted by its destroy notify when the handler is
            // disconnected.
            auto* activation = new Activation{WeakImpl(impl_), item.id};
            gulong handler = g_signal_connect_data(
                mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), activation,
                [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
            impl.handles[item.id] = {mi, handler};
            // Works here because impl.items was filled above, under the lock.
            impl.apply_item(item.id);
            dbusmenu_menuitem_child_append(impl.root, mi);
        }
        // The server registers itself on the session bus once it has it.
        impl.server = dbusmenu_server_new(sni::kMenuPath);
        dbusmenu_server_set_root(impl.server, impl.root);
        return success();
    });
}

Status GtkTray::create_icon(const TrayIconSpec& spec) {
    return run_on_main(app_, [&]() -> Status {
        auto& impl = *impl_;
        {
            std::lock_guard lock(impl.mutex);
            // The menu must exist first, since the Menu property points the host at the menu's
            // path.
            if (!impl.menu_created) return fail("the tray menu must be created before the icon");
            if (impl.icon_id) return fail("the tray icon already exists");
        }
        // Checked before any bus work, so a malformed image leaves nothing registered.
        if (!well_formed(spec.icon)) return fail("the tray icon image is malformed");
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) return fail("could not connect to the session bus: " + take_error(error));
        GDBusInterfaceInfo* info = item_interface();
        if (!info) {
            // Each failure after the connection was obtained releases it, so a failed call holds
            // no bus reference.
            g_object_unref(bus);
            return fail("could not describe the tray icon on the bus");
        }
        guint object_id = g_dbus_connection_register_object(bus, sni::kItemPath, info, &kItemVTable,
                                                            weak_data(impl_), free_weak, &error);
        if (!object_id) {
            g_object_unref(bus);
            return fail("could not export the tray icon: " + take_error(error));
        }
        const auto& ctx = app_.context();
        {
            std::lock_guard lock(impl.mutex);
            impl.icon_id = spec.id;
            impl.title = ctx.display_name();
            impl.tooltip = spec.tooltip;
            impl.images = spec.icon;
            impl.menu_on_activate = spec.menu_on_left_click;
            impl.on_menu_event = spec.on_menu_event;
            impl.on_icon_event = spec.on_icon_event;
            // For process 1234 and the first icon the name is "org.kde.StatusNotifierItem-1234-1".
            impl.bus_name = std::string(sni::kItemNamePrefix) + "-" + std::to_string(::getpid()) + "-" +
                            std::to_string(++item_counter);
        }
        impl.bus = bus;
        impl.object_id = object_id;
        // Runs after impl.bus is set, so NewIcon goes out for the first image.
        impl.apply_icon();

        // The item needs its own name, then a watcher; the handshake runs
        // when both are there, in either order.
        impl.own_id = g_bus_own_name_on_connection(
            bus, impl.bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
            [](GDBusConnection*, const gchar*, gpointer data) {
                if (auto impl = lock_weak(data)) {
                    impl->name_owned = true;
                    impl->register_with_watcher();
                }
            },
            [](GDBusConnection*, const gchar*, gpointer data) {
                if (auto impl = lock_weak(data)) impl->name_owned = false;
            },
            weak_data(impl_), free_weak);
        impl.watch_id = g_bus_watch_name_on_connection(
            bus, sni::kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
                if (auto impl = lock_weak(data)) {
                    impl->watcher_present = true;
                    impl->register_with_watcher();
                }
            },
            [](GDBusConnection*, const gchar*, gpointer data) {
                if (auto impl = lock_weak(data)) impl->watcher_present = false;
            },
            weak_data(impl_), free_weak);
        return success();
    });
}

bool GtkTray::icon_exists(const std::string& tray_id) {
    std::lock_guard lock(impl_->mutex);
    // False when no icon exists, since an unset optional never equals a string.
    return impl_->icon_id == tray_id;
}

// Empty until create_icon sets it; it is set before the name is owned.
std::string GtkTray::bus_name() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->bus_name;
}

Status GtkTray::set_item_text(const std::string& item_id, const std::string& text) {
    {
        std::lock_guard lock(impl_->mutex);
        auto* item = impl_->find(item_id);
        if (!item) return fail("no tray menu item " + item_id);
        // An unchanged value returns without posting any bus update.
        if (item->text == text) return success();
        item->text = text;
    }
    // The model already holds the new text, so readers see it before the menu on the bus does.
    on_main([item_id](Impl& impl) { impl.apply_item(item_id); });
    return success();
}

Status GtkTray::set_item_enabled(const std::string& item_id, bool enabled) {
    {
        std::lock_guard lock(impl_->mutex);
        auto* item = impl_->find(item_id);
        if (!item) return fail("no tray menu item " + item_id);
        if (item->enabled == enabled) return success();
        item->enabled = enabled;
    }
    on_main([item_id](Impl& impl) { impl.apply_item(item_id); });
    return success();
}

Status GtkTray::set_item_checked(const std::string& item_id, bool checked) {
    {
        std::lock_guard lock(impl_->mutex);
        auto* item = impl_->find(item_id);
        if (!item) return fail("no tray menu item " + item_id);
        // Only items made with a check mark can be checked.
        if (!item->check) return fail("the tray menu item " + item_id + " has no check mark");
        if (item->checked == checked) return success();
        item->checked = checked;
    }
    on_main([item_id](Impl& impl) { impl.apply_item(item_id); });
    return success();
}

Result<bool> GtkTray::item_checked(const std::string& item_id) {
    std::lock_guard lock(impl_->mutex);
    auto* item = impl_->find(item_id);
    if (!item) return fail("no tray menu item " + item_id);
    if (!item->check) return fail("the tray menu item " + item_id + " has no check mark");
    // Reads the model, which also reflects clicks that activated has flipped.
    return item->checked;
}

Status GtkTray::set_tooltip(const std::string& text) {
    {
        std::lock_guard lock(impl_->mutex);
        // Refused before create_icon, since there is no item to carry the tooltip.
        if (!impl_->icon_id) return fail("the tray icon does not exist");
        if (impl_->tooltip == text) return success();
        impl_->tooltip = text;
    }
    on_main([](Impl& impl) { impl.apply_tooltip(); });
    return success();
}

Status GtkTray::set_icon(const TrayImages& icon) {
    // Validated before the lock, so a malformed image never replaces the stored one.
    if (!well_formed(icon)) return fail("the tray icon image is malformed");
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->icon_id) return fail("the tray icon does not exist");
        // An identical list of images changes nothing and emits no NewIcon.
        if (same_images(impl_->images, icon)) return success();
        impl_->images = icon;
    }
    on_main([](Impl& impl) { impl.apply_icon(); });
    return success();
}

}  // namespace halyx_desktop::shell::gtk
