/*
 * Builds a GTK menu bar and accelerator group for each window from the Submenu model given to
 * set_app_menu. Each item's activation either runs built-in behaviour or hands the item's id to
 * every registered menu-event handler. set_app_menu checks the whole model, then rebuilds each
 * open window's bar by detaching and attaching. On its first success it registers attach as the
 * windows' decorator, so windows made later get the bar too. Each item carries a heap ItemAction
 * that is freed with its signal connection. Built-in items take their text, accelerator and
 * editing command from standard() unless the entry gives its own.
 */
#include "shell/gtk/gtk_app_menu.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "context/context.h"
#include "shell/gtk/gtk_windows.h"

namespace halyx_desktop::shell::gtk {

namespace {

// Object-data keys under which each window keeps its bar and group, so detach can find and remove
// what attach put there.
constexpr const char* kMenuBarKey = "halyx-menu-bar";
constexpr const char* kAccelGroupKey = "halyx-accel-group";

struct Accelerator {
    // An empty accelerator string parses to this; attach then adds no key to the item.
    guint key = 0;  // 0: none
    GdkModifierType mods = GdkModifierType(0);
};

struct Standard {
    const char* text;
    Accelerator accelerator;
    // Real accelerators fire from anywhere in the window. The editing keys
    // are only shown: the web view handles them itself, after the page had
    // its chance to see them.
    bool real;
    const char* editing_command;  // for the focused web view
};

Standard standard(PredefinedItem item) {
    const auto ctrl = GDK_CONTROL_MASK;
    const auto ctrl_shift = GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    switch (item) {
        case PredefinedItem::About: return {"About", {}, false, nullptr};
        case PredefinedItem::Hide: return {"Hide", {}, false, nullptr};
        case PredefinedItem::Quit: return {"Quit", {GDK_KEY_q, ctrl}, true, nullptr};
        case PredefinedItem::Undo:
            return {"Undo", {GDK_KEY_z, ctrl}, false, WEBKIT_EDITING_COMMAND_UNDO};
        case PredefinedItem::Redo:
            return {"Redo", {GDK_KEY_z, ctrl_shift}, false, WEBKIT_EDITING_COMMAND_REDO};
        case PredefinedItem::Cut: return {"Cut", {GDK_KEY_x, ctrl}, false, WEBKIT_EDITING_COMMAND_CUT};
        case PredefinedItem::Copy:
            return {"Copy", {GDK_KEY_c, ctrl}, false, WEBKIT_EDITING_COMMAND_COPY};
        case PredefinedItem::Paste:
            return {"Paste", {GDK_KEY_v, ctrl}, false, WEBKIT_EDITING_COMMAND_PASTE};
        case PredefinedItem::SelectAll:
            return {"Select All", {GDK_KEY_a, ctrl}, false, WEBKIT_EDITING_COMMAND_SELECT_ALL};
    }
    // Returned only for a value outside the listed items: no text, no key, no command.
    return {"", {}, false, nullptr};
}

std::string lower(std::string s) {
    // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// "CmdOrCtrl+=", "Shift+Ctrl+Z", "Ctrl++": modifiers, then one key.
std::optional<Accelerator> parse_accelerator(const std::string& text) {
    Accelerator acc;
    if (text.empty()) return acc;
    std::string key;
    std::string mods;
    // The last '+' splits modifiers from the key: "Shift+Ctrl+Z" gives mods "Shift+Ctrl" and key
    // "Z". A trailing '+' is the key only after another '+': "Ctrl++" gives key "+", while "Ctrl+"
    // and "+" fail.
    const auto last = text.rfind('+');
    if (last == std::string::npos) {
        key = text;
    } else if (last + 1 < text.size()) {
        key = text.substr(last + 1);
        mods = text.substr(0, last);
    } else if (last >= 1 && text[last - 1] == '+') {
        key = "+";
        mods = text.substr(0, last - 1);
    } else {
        return std::nullopt;
    }
    int m = 0;
    std::size_t start = 0;
    // For "Shift+Ctrl", start goes 0, 6, then 11, past the size of 10, which ends the loop. The <=
    // also checks a trailing empty token, so "Ctrl++Z" (mods "Ctrl+") fails on the empty token.
    // Tokens are case-insensitive.
    while (!mods.empty() && start <= mods.size()) {
        const auto end = std::min(mods.find('+', start), mods.size());
        const std::string token = lower(mods.substr(start, end - start));
        // CmdOrCtrl means Control here; cmd and command mean Super.
        if (token == "cmdorctrl" || token == "commandorcontrol" || token == "ctrl" || token == "control")
            m |= GDK_CONTROL_MASK;
        else if (token == "shift")
            m |= GDK_SHIFT_MASK;
        else if (token == "alt" || token == "option")
            m |= GDK_MOD1_MASK;
        else if (token == "super" || token == "cmd" || token == "command" || token == "meta")
            m |= GDK_SUPER_MASK;
        else
            return std::nullopt;
        start = end + 1;
    }
    // A single printable character becomes the keyval of its lower case, so "Z" and "z" both give
    // the z key and Shift must be written as a modifier; a space or control character fails.
    if (key.size() == 1) {
        const auto c = static_cast<unsigned char>(key[0]);
        if (!std::isprint(c) || c == ' ') return std::nullopt;
        acc.key = gdk_unicode_to_keyval(std::tolower(c));
    } else {
        // A longer name goes through GDK's keyval names and is retried in lower case when the name
        // as written is unknown.
        acc.key = gdk_keyval_from_name(key.c_str());
        if (acc.key == GDK_KEY_VoidSymbol) acc.key = gdk_keyval_from_name(lower(key).c_str());
    }
    // Failing here makes set_app_menu reject the whole menu.
    if (acc.key == GDK_KEY_VoidSymbol || acc.key == 0) return std::nullopt;
    acc.mods = GdkModifierType(m);
    return acc;
}

// One per item per window, owned by the item's activate connection. The window is the one whose
// bar holds the item: About is made transient for it, and editing commands go to its web view.
struct ItemAction {
    GtkAppMenu* menu;
    GtkWidget* window;
    std::optional<PredefinedItem> predefined;
    std::string id;
};

// At most one about dialog exists for the whole program; its destroy handler clears this so the
// next About builds a new one.
GtkWidget* about_dialog = nullptr;

// The usual size of an about dialog's logo.
constexpr int kAboutLogoSize = 128;

// The default window icon (the application's own) at the logo size, or null
// without one: the icon of that size when there is one, else the largest
// scaled once (gdk-pixbuf's bilinear filter averages every source pixel when
// it shrinks, so edges stay clean).
GdkPixbuf* about_logo() {
    GList* icons = gtk_window_get_default_icon_list();
    GdkPixbuf* largest = nullptr;
    GdkPixbuf* logo = nullptr;
    // An exact 128×128 icon is preferred; otherwise the widest icon is scaled.
    for (GList* i = icons; i; i = i->next) {
        auto* icon = GDK_PIXBUF(i->data);
        if (gdk_pixbuf_get_width(icon) == kAboutLogoSize && gdk_pixbuf_get_height(icon) == kAboutLogoSize)
            logo = icon;
        if (!largest || gdk_pixbuf_get_width(icon) > gdk_pixbuf_get_width(largest)) largest = icon;
    }
    // The list's pixbufs are not the caller's: the exact-size one is referenced so the caller can
    // unref it just as it unrefs a scaled copy.
    if (logo)
        logo = GDK_PIXBUF(g_object_ref(logo));
    else if (largest)
        logo = gdk_pixbuf_scale_simple(largest, kAboutLogoSize, kAboutLogoSize, GDK_INTERP_BILINEAR);
    g_list_free(icons);
    return logo;
}

void show_about(App& app, GtkWidget* parent) {
    // A second About raises the dialog already open instead of making another.
    if (about_dialog) {
        gtk_window_present(GTK_WINDOW(about_dialog));
        return;
    }
    const auto& ctx = app.context();
    about_dialog = gtk_about_dialog_new();
    auto* about = GTK_ABOUT_DIALOG(about_dialog);
    gtk_about_dialog_set_program_name(about, ctx.display_name().c_str());
    gtk_about_dialog_set_version(about, ctx.identity.version.to_string().c_str());
    // Left alone, the dialog would show the default window icon at its full size.
    if (GdkPixbuf* logo = about_logo()) {
        gtk_about_dialog_set_logo(about, logo);
        // The dialog holds its own reference to the logo.
        g_object_unref(logo);
    }
    gtk_window_set_transient_for(GTK_WINDOW(about_dialog), GTK_WINDOW(parent));
    // Any response, closing included, destroys the dialog, which in turn clears about_dialog.
    g_signal_connect(about_dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    g_signal_connect(about_dialog, "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer) { about_dialog = nullptr; }), nullptr);
    gtk_widget_show(about_dialog);
}

void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* action = static_cast<ItemAction*>(data);
    // Custom items go to the handlers by id; built-in items never reach them.
    if (!action->predefined) {
        action->menu->dispatch(action->id);
        return;
    }
    App& app = action->menu->app();
    switch (*action->predefined) {
        case PredefinedItem::About: show_about(app, action->window); return;
        case PredefinedItem::Hide:
            // Hides the application: every one of its windows.
            if (auto* windows = dynamic_cast<GtkWindows*>(&app.windows()))
                windows->for_each([](GtkWidget* window, GtkWidget*) { gtk_widget_hide(window); });
            return;
        case PredefinedItem::Quit: app.exit(0); return;
        // Editing items fall through to run their WebKit command.
        default: break;
    }
    // With no web view in that window, choosing the item does nothing.
    if (const char* command = standard(*action->predefined).editing_command)
        if (WebKitWebView* view = web_view_of(action->window)) webkit_web_view_execute_editing_command(view, command);
}

}  // namespace

GtkAppMenu::~GtkAppMenu() {
    // The decorator captures this, so it is removed before the menu object goes.
    if (windows_) windows_->set_decorator(nullptr);
}

void GtkAppMenu::on_menu_event(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(handlers_mutex_);
    handlers_.push_back(std::move(handler));
}

void GtkAppMenu::dispatch(const std::string& id) {
    // Copying under the lock and calling outside it lets a handler register another handler
    // without deadlock; a handler added during a dispatch is called only from the next one.
    std::vector<std::function<void(const std::string&)>> handlers;
    {
        std::lock_guard lock(handlers_mutex_);
        handlers = handlers_;
    }
    for (auto& handler : handlers) handler(id);
}

Status GtkAppMenu::set_app_menu(const std::vector<Submenu>& menu) {
    return run_on_main(app_, [&]() -> Status {
        auto* windows = dynamic_cast<GtkWindows*>(&app_.windows());
        if (!windows) return fail("the application menu needs the GTK windows");
        // The whole model is checked first: a bad entry leaves the old menu in place.
        for (const auto& submenu : menu) {
            if (submenu.title.empty()) return fail("a submenu needs a title");
            for (const auto& entry : submenu.entries) {
                // Built-in items may leave id and text empty; custom items need both. Parsing
                // every accelerator here is what lets attach dereference the result unchecked.
                if (!entry.predefined && (entry.id.empty() || entry.text.empty()))
                    return fail("a menu item needs an id and a text");
                if (!parse_accelerator(entry.accelerator))
                    return fail("invalid accelerator \"" + entry.accelerator + "\"");
            }
        }
        // menu_ changes only after the whole model has passed the checks.
        menu_ = menu;
        // Each open window's old bar and group are removed before the new ones are built, so no
        // window holds two bars.
        windows->for_each([this](GtkWidget* window, GtkWidget* box) {
            detach(window);
            attach(window, box);
        });
        // The decorator is registered once; because it reads menu_ each time a window appears, new
        // windows get the latest menu.
        if (!windows_) {
            windows_ = windows;
            windows->set_decorator([this](GtkWidget* window, GtkWidget* box) { attach(window, box); });
        }
        return success();
    });
}

void GtkAppMenu::detach(GtkWidget* window) {
    // Once the group is off the window, its real accelerators stop firing.
    if (auto* group = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(window), kAccelGroupKey)))
        gtk_window_remove_accel_group(GTK_WINDOW(window), group);
    if (auto* bar = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), kMenuBarKey)))
        gtk_widget_destroy(bar);
    // Cleared so that a later detach finds nothing to remove twice.
    g_object_set_data(G_OBJECT(window), kAccelGroupKey, nullptr);
    g_object_set_data(G_OBJECT(window), kMenuBarKey, nullptr);
}

void GtkAppMenu::attach(GtkWidget* window, GtkWidget* box) {
    GtkAccelGroup* group = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window), group);
    g_object_unref(group);  // the window keeps it
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& submenu : menu_) {
        GtkWidget* top = gtk_menu_item_new_with_label(submenu.title.c_str());
        GtkWidget* items = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(items), group);
        for (const auto& entry : submenu.entries) {
            Accelerator acc = *parse_accelerator(entry.accelerator);  // checked in set_app_menu
            bool real = true;
            std::string text = entry.text;
            // A built-in entry with empty text takes the standard text. An empty accelerator takes
            // the standard key and its real flag, while a given accelerator is always real. So
            // Copy with "Ctrl+Shift+C" fires from anywhere in the window, but Copy with none only
            // shows Ctrl+C.
            if (entry.predefined) {
                const Standard s = standard(*entry.predefined);
                if (text.empty()) text = s.text;
                if (entry.accelerator.empty()) {
                    acc = s.accelerator;
                    real = s.real;
                }
            }
            GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
            if (acc.key != 0) {
                // A real key goes into the group and fires from the window; a shown-only key just
                // labels the item, leaving the key press to the web view.
                if (real)
                    gtk_widget_add_accelerator(item, "activate", group, acc.key, acc.mods, GTK_ACCEL_VISIBLE);
                else if (auto* label = gtk_bin_get_child(GTK_BIN(item)); GTK_IS_ACCEL_LABEL(label))
                    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), acc.key, acc.mods);
            }
            auto* action = new ItemAction{this, window, entry.predefined, entry.id};
            g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), action,
                                  [](gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); },
                                  GConnectFlags(0));
            gtk_menu_shell_append(GTK_MENU_SHELL(items), item);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    // The bar goes at the start of the box that for_each or the decorator gives for this window.
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
    // Stored so that detach can find and remove this bar and group on the next set_app_menu.
    g_object_set_data(G_OBJECT(window), kMenuBarKey, bar);
    g_object_set_data(G_OBJECT(window), kAccelGroupKey, group);
}

}  // namespace halyx_desktop::shell::gtk
