#include "shell/gtk/gtk_windows.h"

#include <gdk/gdk.h>
#include <gdk/gdkkeysyms.h>
#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "context/context.h"
#include "core/image.h"
#include "shell/gtk/dev_trust.h"
#include "shell/gtk/gtk_bridge.h"
#include "shell/gtk/activation_token.h"
#include "shell/gtk/page_recovery.h"
#include "shell/gtk/page_rule.h"
#include "shell/gtk/web_context.h"
#include "shell/gtk/window_entry.h"

namespace halyx_desktop::shell::gtk {


namespace {

// The label of a web view's window, kept on the view for the local-page scheme.
constexpr const char* kWindowLabelKey = "halyx-window-label";
// A window's web view, kept on the window once it is made.
constexpr const char* kWebViewKey = "halyx-web-view";

Status missing(const std::string& label) { return fail("window not found: " + label); }

constexpr double kZoomStep = 0.1;

void step_zoom(WebKitWebView* view, int direction) {
    double z = webkit_web_view_get_zoom_level(view);
    if (direction == 0)
        z = 1.0;
    else
        z = std::clamp(z + direction * kZoomStep, 0.25, 5.0);
    webkit_web_view_set_zoom_level(view, z);
}

// WebKitGTK has no zoom keys of its own: Ctrl with the keypad plus and minus
// (the main keyboard's keys belong to the View menu) and Ctrl with the wheel.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* entry = static_cast<GtkWindows::Entry*>(data);
    if (!entry->zoom_hotkeys || !(event->state & GDK_CONTROL_MASK)) return FALSE;
    switch (event->keyval) {
        case GDK_KEY_KP_Add: step_zoom(entry->view, +1); return TRUE;
        case GDK_KEY_KP_Subtract: step_zoom(entry->view, -1); return TRUE;
        case GDK_KEY_KP_0: step_zoom(entry->view, 0); return TRUE;
        default: return FALSE;
    }
}

gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
    auto* entry = static_cast<GtkWindows::Entry*>(data);
    if (!entry->zoom_hotkeys || !(event->state & GDK_CONTROL_MASK)) return FALSE;
    switch (event->direction) {
        case GDK_SCROLL_UP: step_zoom(entry->view, +1); return TRUE;
        case GDK_SCROLL_DOWN: step_zoom(entry->view, -1); return TRUE;
        case GDK_SCROLL_SMOOTH:
            // A touchpad sends many small deltas: one step per wheel notch's worth.
            entry->scroll_delta += event->delta_y;
            for (; entry->scroll_delta <= -1.0; entry->scroll_delta += 1.0) step_zoom(entry->view, +1);
            for (; entry->scroll_delta >= 1.0; entry->scroll_delta -= 1.0) step_zoom(entry->view, -1);
            return TRUE;
        default: return FALSE;
    }
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* entry = static_cast<GtkWindows::Entry*>(data);
    if (!entry->on_event) return FALSE;  // close and destroy
    WindowEvent event{WindowEvent::Kind::CloseRequested, false};
    // Copy: the handler may replace itself.
    auto handler = entry->on_event;
    handler(event);
    return event.prevent_close ? TRUE : FALSE;
}

// The light theme draws the menu bar's text dark, which is all but unreadable
// on a dark window; such a window gets a menu bar drawn for its background.
constexpr const char* kDarkMenuBarCss =
    "window.halyx-dark menubar { background-color: #1b1b1b; box-shadow: inset 0 -1px #2b2b2b; }"
    "window.halyx-dark menubar > menuitem { color: #ebebeb; }"
    "window.halyx-dark menubar > menuitem:hover { color: #8bd3a8; box-shadow: inset 0 -3px #8bd3a8; }";

void use_dark_menu_bar(GtkWidget* window) {
    static bool installed = false;
    if (!installed) {
        installed = true;
        GtkCssProvider* provider = gtk_css_provider_new();
        gtk_css_provider_load_from_data(provider, kDarkMenuBarCss, -1, nullptr);
        gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window), GTK_STYLE_PROVIDER(provider),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);
    }
    gtk_style_context_add_class(gtk_widget_get_style_context(window), "halyx-dark");
}

bool is_dark(const Rgba& c) { return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b < 128; }

void set_view_background(WebKitWebView* view, const Rgba& c) {
    GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(view, &rgba);
}

void set_window_background(GtkWidget* window, const Rgba& c) {
    char css[96];
    std::snprintf(css, sizeof css, "window { background-color: rgba(%d,%d,%d,%.3f); }", c.r, c.g,
                  c.b, c.a / 255.0);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
    if (is_dark(c)) use_dark_menu_bar(window);
}

// The sizes window lists, task bars and window switchers draw, smallest
// first. On X11 a window's icons travel in one property that GTK leaves unset
// when they add up to more than 262,144 pixels, as the 512-pixel icon alone
// does: these come to about 88,000.
constexpr std::uint32_t kWindowIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

GdkPixbuf* pixbuf_of(Image image) {
    auto* pixels = new std::vector<std::uint8_t>(std::move(image.rgba));
    return gdk_pixbuf_new_from_data(
        pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width), static_cast<int>(image.height),
        static_cast<int>(image.width * 4),
        [](guchar*, gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, pixels);
}

// The application icon, for every window and the about dialog, at each
// size up to its own.
void set_default_icon(const Image& icon) {
    static bool done = false;
    if (done || icon.width == 0 || icon.height == 0 ||
        icon.rgba.size() != std::size_t{icon.width} * icon.height * 4)
        return;
    done = true;
    GList* icons = nullptr;
    for (const std::uint32_t size : kWindowIconSizes)
        if (icon.width == icon.height && size <= icon.width)
            icons = g_list_append(icons, pixbuf_of(size == icon.width ? icon : scale_down(icon, size)));
    if (!icons) icons = g_list_append(icons, pixbuf_of(icon));
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
}

// The natural height of what the box holds besides the web view.
int height_above(GtkWidget* box, GtkWidget* view) {
    int height = 0;
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    for (GList* c = children; c; c = c->next) {
        auto* child = static_cast<GtkWidget*>(c->data);
        if (child == view || !gtk_widget_get_visible(child)) continue;
        int minimum = 0, natural = 0;
        gtk_widget_get_preferred_height(child, &minimum, &natural);
        height += natural;
    }
    g_list_free(children);
    return height;
}

// The room a window leaves around itself on a screen too small for it, for
// the frame the window manager draws: its title bar and borders (xfwm4's
// take 34 and 10 pixels, the largest common ones about 40).
constexpr int kFrameRoomWidth = 16;
constexpr int kFrameRoomHeight = 48;

// The work area (the monitor less its panels) of the monitor a new window
// opens on: the one under the pointer, where window managers commonly place
// a new window, else the primary monitor.
std::optional<GdkRectangle> work_area_for_new_window(GtkWidget* window) {
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkMonitor* monitor = nullptr;
    if (GdkSeat* seat = gdk_display_get_default_seat(display))
        if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            monitor = gdk_display_get_monitor_at_point(display, x, y);
        }
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return area;
}

// The web view's sizes, and its least sizes, as large as they are asked for
// where the work area has the room, else as large as it has, with the menu
// bar above the web view (`above`) and the window's frame.
void fit_into(GtkWindows::Entry& e, const GdkRectangle& area, int above) {
    const int width = std::max(1, area.width - kFrameRoomWidth);
    const int height = std::max(1, area.height - kFrameRoomHeight - above);
    e.width = std::min(e.width, width);
    e.height = std::min(e.height, height);
    e.min_width = std::min(e.min_width, width);
    e.min_height = std::min(e.min_height, height);
}

// The least size is a hint to the window manager (the window's geometry
// hints), never a size request of the web view's: a tiling window manager
// gives the window its tile whatever the hint says, and the web view, and the
// page in it, then take that size instead of being cut off by the window.
// GTK holds a Wayland window to its hint itself, even where the compositor
// sets the size (tiled, maximized, fullscreen; sway reports its tiles as
// maximized), so there the hint waits until the compositor has shown the
// window (the window is focused, or the compositor sets its size: a tiling
// compositor's first size comes with either), is left out while the
// compositor sets the size and comes back when the window is free again. A
// hidden window waits for the compositor afresh when it is shown again: it
// may come back into a tile.
bool size_set_by_compositor(GdkWindowState state) {
    return state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED);
}

// A free window with the hint that the compositor then maximizes (sway tiles
// a floating window so) has the compositor's size raised to the hint: GTK
// fits that size to the hint before it tells of the new state. Seen so (the
// window is exactly as wide or as high as its least size), GDK drops the
// hint at once, without waiting for GTK's next layout, and the window asks
// to be maximized again: the compositor answers a maximized window with its
// size once more, which the window now takes as it is.
void take_compositor_size_again(GtkWindows::Entry& e, GdkWindow* gdk, GdkWindowState state) {
    if (!(state & GDK_WINDOW_STATE_MAXIMIZED) || !GDK_IS_WAYLAND_DISPLAY(gdk_window_get_display(gdk))) return;
    const bool raised = gdk_window_get_width(gdk) == e.min_width ||
                        gdk_window_get_height(gdk) ==
                            e.min_height + height_above(e.box, e.view ? GTK_WIDGET(e.view) : nullptr);
    if (!raised) return;
    GdkGeometry none{};
    gdk_window_set_geometry_hints(gdk, &none, GdkWindowHints(0));
    gdk_window_maximize(gdk);
}

void hint_min_size(GtkWindows::Entry& e) {
    GdkWindow* gdk = gtk_widget_get_window(e.window);
    const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    if (state & GDK_WINDOW_STATE_WITHDRAWN) {
        if (GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(e.window))) e.shown_by_compositor = false;
    } else if (state & GDK_WINDOW_STATE_FOCUSED || size_set_by_compositor(state)) {
        e.shown_by_compositor = true;
    }
    const bool hint = (e.min_width > 0 || e.min_height > 0) && e.shown_by_compositor && !size_set_by_compositor(state);
    if (hint == e.min_size_hinted) return;
    e.min_size_hinted = hint;
    if (!hint) {
        gtk_window_set_geometry_hints(GTK_WINDOW(e.window), nullptr, nullptr, GdkWindowHints(0));
        if (gdk && !(state & GDK_WINDOW_STATE_WITHDRAWN)) take_compositor_size_again(e, gdk, state);
        return;
    }
    // The window's least size: the web view's, and what the box holds above it.
    GdkGeometry geometry{};
    geometry.min_width = std::max(0, e.min_width);
    geometry.min_height = std::max(0, e.min_height) + height_above(e.box, e.view ? GTK_WIDGET(e.view) : nullptr);
    gtk_window_set_geometry_hints(GTK_WINDOW(e.window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer data) {
    hint_min_size(*static_cast<GtkWindows::Entry*>(data));
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* entry = static_cast<GtkWindows::Entry*>(data);
    // The web view goes down with the window; none of its signals may reach
    // the entry once it is gone.
    if (entry->view) g_signal_handlers_disconnect_by_data(entry->view, entry);
    disconnect_page_recovery(*entry);
    disconnect_page_rule(*entry);
    if (entry->drop_source) g_source_remove(entry->drop_source);
    // Calls still running are answered now; their late answers go nowhere.
    if (entry->bridge) entry->bridge->close();
    GtkWindows* owner = entry->owner;
    const std::string label = entry->label;
    const int process = entry->local_page ? entry->process : 0;
    owner->forget(label);
    if (process) owner->end_unused_process(process);
}

int new_local_process() {
    static int last = 0;
    return ++last;
}

}  // namespace

std::string local_page_url(const std::string& page) {
    return std::string(context::kLocalPageScheme) + "://" + context::kLocalPageHost + "/" + page;
}

GtkWindows::GtkWindows(App& app, CommandHandler handler) : app_(app), handler_(std::move(handler)) {}

// A window that outlived this object would call handlers whose entry is gone
// (a page still loading decides its navigation later), so its windows go too,
// and so does a page drop still waiting for its time.
GtkWindows::~GtkWindows() {
    auto entries = std::move(windows_);
    for (auto& [label, entry] : entries) {
        if (entry->drop_source) g_source_remove(entry->drop_source);
        disconnect_page_recovery(*entry);
        disconnect_page_rule(*entry);
        if (entry->view) g_signal_handlers_disconnect_by_data(entry->view, entry.get());
        g_signal_handlers_disconnect_by_data(entry->window, entry.get());
        gtk_widget_destroy(entry->window);
    }
}

void GtkWindows::forget(const std::string& label) { windows_.erase(label); }

void GtkWindows::close_bridges() {
    for (auto& [label, entry] : windows_)
        if (entry->bridge) entry->bridge->close();
}

void GtkWindows::set_decorator(Decorator decorator) { decorator_ = std::move(decorator); }

void GtkWindows::for_each(const Decorator& visit) {
    for (auto& [label, entry] : windows_) visit(entry->window, entry->box);
}

GtkWidget* GtkWindows::toplevel(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second->window;
}

Status GtkWindows::build(const WindowSpec& spec) {
    return run_on_main(app_, [&]() -> Status {
        if (windows_.count(spec.label))
            return fail("a window with the label \"" + spec.label + "\" already exists");
        auto entry = std::make_unique<Entry>();
        entry->owner = this;
        entry->label = spec.label;
        entry->on_navigation = spec.on_navigation;
        entry->on_new_window = spec.on_new_window;
        entry->zoom_hotkeys = spec.zoom_hotkeys;
        entry->local_page = spec.local_page;
        entry->address = spec.local_page ? local_page_url(spec.url) : spec.url;
        entry->width = spec.width;
        entry->height = spec.height;
        entry->min_width = spec.min_width;
        entry->min_height = spec.min_height;
        entry->background = spec.background;

        set_default_icon(app_.context().default_window_icon);
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
        if (spec.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        entry->window = window;
        if (spec.background) set_window_background(window, *spec.background);
        g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), entry.get());
        g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), entry.get());

        // The menu bar, when there is one, goes above the web view.
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        entry->box = box;
        gtk_container_add(GTK_CONTAINER(window), box);
        gtk_widget_show(box);
        if (decorator_) decorator_(window, box);
        // The sizes are the web view's; the menu bar adds to the window.
        const int above = height_above(box, nullptr);
        if (auto area = work_area_for_new_window(window)) fit_into(*entry, *area, above);
        gtk_window_set_default_size(GTK_WINDOW(window), entry->width, entry->height + above);
        // The least size's hint follows the window's state; on X11 the window
        // manager has it from the start.
        g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), entry.get());
        entry->shown_by_compositor = !GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(window));
        hint_min_size(*entry);

        // A window built hidden gets its web view, and loads its page, when
        // it is first shown: until then neither a web process nor WebKit's
        // renderer (with the GL stack it brings into this process) is held
        // for a page nobody sees (the main window of a start into the tray,
        // for the whole day).
        if (spec.visible) {
            make_view(*entry);
            gtk_widget_show(window);
            present_window(GTK_WINDOW(window));
        }
        windows_.emplace(spec.label, std::move(entry));
        return success();
    });
}

void GtkWindows::make_view(Entry& e) {
    // Each web view gets its own content manager, so a bridge handler
    // always knows which view called it.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    GtkWidget* view = nullptr;
    if (e.local_page) {
        // The local pages are small fixed documents: drawn without
        // compositing they look the same, and their web process holds a
        // fraction of the memory. They share one web process, never the
        // main window's.
        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        Entry* sibling = local_process_owner();
        if (sibling)
            view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", sibling->view, "settings",
                                           settings, "user-content-manager", content, nullptr));
        else
            view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(app_), "settings",
                                           settings, "user-content-manager", content, nullptr));
        g_object_unref(settings);
        e.process = sibling ? sibling->process : new_local_process();
    } else {
        view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(app_),
                                       "user-content-manager", content, nullptr));
    }
    g_object_unref(content);
    e.view = WEBKIT_WEB_VIEW(view);
    g_object_set_data(G_OBJECT(e.window), kWebViewKey, view);
    // The local-page scheme serves a view by its window's label.
    g_object_set_data_full(G_OBJECT(view), kWindowLabelKey, g_strdup(e.label.c_str()), g_free);
    if (e.background) set_view_background(e.view, *e.background);
    // Only the local pages reach the commands; the main window's remote
    // pages get neither the script nor the handler.
    if (e.local_page) e.bridge = PageBridge::attach(app_, handler_, e.label, e.view);

    connect_page_rule(e);
    connect_page_recovery(e);
    g_signal_connect(view, "key-press-event", G_CALLBACK(on_key_press), &e);
    g_signal_connect(view, "scroll-event", G_CALLBACK(on_scroll), &e);
    trust_development_ca(e.view);

    gtk_box_pack_end(GTK_BOX(e.box), view, TRUE, TRUE, 0);
    gtk_widget_show(view);
    if (e.zoom) webkit_web_view_set_zoom_level(e.view, *e.zoom);
    // A page asked for before the view existed (a notification's link) comes
    // in place of the window's own.
    const std::string first = e.pending_url.value_or(e.address);
    e.pending_url.reset();
    load_page_afresh(e, first.c_str());
}

Status GtkWindows::with_window(const std::string& label, const std::function<Status(Entry&)>& op) {
    return run_on_main(app_, [&]() -> Status {
        auto it = windows_.find(label);
        if (it == windows_.end()) return missing(label);
        return op(*it->second);
    });
}

bool GtkWindows::exists(const std::string& label) {
    return run_on_main(app_, [&] { return windows_.count(label) > 0; });
}

namespace {

// Brings back the page of an unloaded window; false when there was nothing
// to bring back (the page was still there).
bool restore_page(GtkWindows::Entry& e) {
    if (!e.unloaded) return false;
    e.unloaded = false;
    if (e.drop_source) {
        g_source_remove(e.drop_source);
        e.drop_source = 0;
        return false;
    }
    load_page_afresh(e, e.address.c_str());
    return true;
}

}  // namespace

GtkWindows::Entry* GtkWindows::local_process_owner() {
    for (auto& [label, entry] : windows_)
        if (entry->local_page && entry->view && !entry->unloaded) return entry.get();
    return nullptr;
}

void GtkWindows::end_unused_process(int process) {
    Entry* any = nullptr;
    for (auto& [label, entry] : windows_) {
        if (!entry->local_page || entry->process != process) continue;
        if (!entry->unloaded || entry->drop_source) return;  // a page still uses it
        any = entry.get();
    }
    if (!any) return;
    webkit_web_view_terminate_web_process(any->view);
    // Each comes back in a process of its own making.
    for (auto& [label, entry] : windows_)
        if (entry->local_page && entry->process == process) entry->process = new_local_process();
}

namespace {

constexpr guint kDropDelaySeconds = 3;

gboolean drop_page(gpointer data) {
    auto* e = static_cast<GtkWindows::Entry*>(data);
    e->drop_source = 0;
    // Shown again since it was hidden (the hide and the unload are separate
    // calls, and another task may show it between them): the window counts
    // as restored and keeps its page.
    if (gtk_widget_get_visible(e->window)) {
        e->unloaded = false;
        return G_SOURCE_REMOVE;
    }
    if (e->local_page) {
        // A blank page, so that a process another local page still uses goes on.
        webkit_web_view_load_uri(e->view, "about:blank");
        e->owner->end_unused_process(e->process);
    } else {
        webkit_web_view_terminate_web_process(e->view);
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

Status GtkWindows::unload(const std::string& label) {
    return with_window(label, [](Entry& e) {
        if (!e.view) {
            e.pending_url.reset();  // its first show loads the window's own page
            return success();
        }
        if (e.unloaded) return success();
        e.unloaded = true;
        stop_retry(e);
        // A moment later: the page call that asked for this (the
        // introduction's finish) still gets its answer to the page.
        e.drop_source = g_timeout_add_seconds(kDropDelaySeconds, drop_page, &e);
        return success();
    });
}

Status GtkWindows::show(const std::string& label) {
    return with_window(label, [this](Entry& e) {
        if (!e.view)
            make_view(e);
        else if (!restore_page(e))
            recover_page(e);
        gtk_widget_show(e.window);
        present_window(GTK_WINDOW(e.window));
        return success();
    });
}

Status GtkWindows::hide(const std::string& label) {
    return with_window(label, [](Entry& e) {
        gtk_widget_hide(e.window);
        return success();
    });
}

Status GtkWindows::unminimize(const std::string& label) {
    return with_window(label, [](Entry& e) {
        gtk_window_deiconify(GTK_WINDOW(e.window));
        return success();
    });
}

Status GtkWindows::set_focus(const std::string& label) {
    return with_window(label, [this](Entry& e) {
        if (!e.view) make_view(e);  // presenting shows the window
        restore_page(e);
        present_window(GTK_WINDOW(e.window));
        gtk_widget_grab_focus(GTK_WIDGET(e.view));
        return success();
    });
}

Status GtkWindows::reload(const std::string& label) {
    return with_window(label, [](Entry& e) {
        if (!e.view) return success();  // the view loads its page afresh when it is made
        if (!restore_page(e)) load_page_afresh(e, nullptr);
        return success();
    });
}

Status GtkWindows::reload_failed(const std::string& label) {
    return with_window(label, [](Entry& e) {
        retry_failed_load(e);
        return success();
    });
}

Status GtkWindows::navigate(const std::string& label, const std::string& url) {
    return with_window(label, [&](Entry& e) {
        if (!e.view) {
            e.pending_url = url;
            return success();
        }
        e.unloaded = false;
        if (e.drop_source) {
            g_source_remove(e.drop_source);
            e.drop_source = 0;
        }
        stop_retry(e);  // the new page's load decides
        load_page_afresh(e, url.c_str());
        return success();
    });
}

Status GtkWindows::set_zoom(const std::string& label, double factor) {
    return with_window(label, [&](Entry& e) {
        if (!std::isfinite(factor) || factor <= 0) return Status(fail("invalid zoom factor"));
        if (!e.view) {
            e.zoom = factor;
            return success();
        }
        webkit_web_view_set_zoom_level(e.view, factor);
        return success();
    });
}

Result<bool> GtkWindows::is_visible(const std::string& label) {
    return run_on_main(app_, [&]() -> Result<bool> {
        auto it = windows_.find(label);
        if (it == windows_.end()) return fail("window not found: " + label);
        return static_cast<bool>(gtk_widget_get_visible(it->second->window));
    });
}

Result<WindowSize> GtkWindows::inner_size(const std::string& label) {
    return run_on_main(app_, [&]() -> Result<WindowSize> {
        auto it = windows_.find(label);
        if (it == windows_.end()) return fail("window not found: " + label);
        const Entry& e = *it->second;
        if (!e.view)  // the size it gets when it is made
            return WindowSize{static_cast<std::uint32_t>(std::max(0, e.width)),
                              static_cast<std::uint32_t>(std::max(0, e.height))};
        GtkWidget* view = GTK_WIDGET(e.view);
        return WindowSize{static_cast<std::uint32_t>(std::max(0, gtk_widget_get_allocated_width(view))),
                          static_cast<std::uint32_t>(std::max(0, gtk_widget_get_allocated_height(view)))};
    });
}

std::optional<std::string> GtkWindows::url(const std::string& label) {
    return run_on_main(app_, [&]() -> std::optional<std::string> {
        auto it = windows_.find(label);
        if (it == windows_.end() || !it->second->view) return std::nullopt;
        const char* uri = webkit_web_view_get_uri(it->second->view);
        if (!uri) return std::nullopt;
        return std::string(uri);
    });
}

Status GtkWindows::on_window_event(const std::string& label, WindowEventHandler handler) {
    return with_window(label, [&](Entry& e) {
        e.on_event = std::move(handler);
        return success();
    });
}

void GtkWindows::use_activation_token(const std::string& token) {
    if (token.empty()) return;
    run_on_main(app_, [&] { gtk::use_activation_token(token.c_str()); });
}

WebKitWebView* GtkWindows::web_view(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second->view;
}

WebKitWebView* web_view_of(GtkWidget* window) {
    return static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(window), kWebViewKey));
}

namespace {

void finish_not_found(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// The web context keeps its scheme handler for the life of the process, so
// the handler serves whichever application runs now (the tests run several
// in turn). Main thread only.
const App* local_pages_app = nullptr;

// Every request decompresses its file afresh; the response owns the bytes.
void serve_local_page(WebKitURISchemeRequest* request, gpointer) {
    const App* app = local_pages_app;
    if (!app) return finish_not_found(request);
    // Only the settings and introduction windows get the local pages.
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* label = view ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), kWindowLabelKey))
                             : nullptr;
    if (!label || !context::serves_local_pages_to(label)) return finish_not_found(request);

    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = context::serve_asset(app->context().assets, path ? path : "",
                                       app->context().config.content_security_policy);
    if (!served) return finish_not_found(request);

    auto* bytes = new std::vector<std::uint8_t>(std::move(served->bytes));
    GBytes* body = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
        bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    g_bytes_unref(body);
    webkit_uri_scheme_response_set_content_type(response, served->media_type.c_str());
    if (served->content_security_policy) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

void register_local_pages(const App& app) { local_pages_app = &app; }

void register_local_page_scheme(WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, context::kLocalPageScheme, serve_local_page, nullptr,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, context::kLocalPageScheme);
}

void forget_local_pages(const App& app) {
    if (local_pages_app == &app) local_pages_app = nullptr;
}

}  // namespace halyx_desktop::shell::gtk
