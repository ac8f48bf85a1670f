// The tray on Linux: a StatusNotifierItem exported over GDBus with its menu
// exported by libdbusmenu-glib. Hosts (KDE, XFCE, the GNOME AppIndicator
// extension) find the item through org.kde.StatusNotifierWatcher.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace halyx_desktop::shell::gtk {

namespace sni {

// The watcher that hosts run.
inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
inline constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kRegisterItem = "RegisterStatusNotifierItem";

// Our item: the bus name is this prefix with the process id and a counter.
inline constexpr const char* kItemNamePrefix = "org.kde.StatusNotifierItem";
inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";

// Properties.
inline constexpr const char* kId = "Id";
inline constexpr const char* kCategory = "Category";
inline constexpr const char* kTitle = "Title";
inline constexpr const char* kStatus = "Status";
inline constexpr const char* kWindowId = "WindowId";
inline constexpr const char* kIconName = "IconName";
inline constexpr const char* kIconThemePath = "IconThemePath";
inline constexpr const char* kIconPixmap = "IconPixmap";
inline constexpr const char* kToolTip = "ToolTip";
inline constexpr const char* kMenu = "Menu";
inline constexpr const char* kItemIsMenu = "ItemIsMenu";

// Property values.
inline constexpr const char* kCategoryApplication = "ApplicationStatus";
inline constexpr const char* kStatusActive = "Active";

// Methods.
inline constexpr const char* kActivate = "Activate";
inline constexpr const char* kSecondaryActivate = "SecondaryActivate";
inline constexpr const char* kContextMenu = "ContextMenu";
inline constexpr const char* kScroll = "Scroll";
// The host's xdg-activation token for the activation that follows (Wayland).
inline constexpr const char* kProvideXdgActivationToken = "ProvideXdgActivationToken";

// Signals.
inline constexpr const char* kNewIcon = "NewIcon";
inline constexpr const char* kNewToolTip = "NewToolTip";

// The introspection data of the item, built from the names above.
std::string item_introspection_xml();

// IconPixmap bytes: ARGB32 in network byte order (A, R, G, B per pixel).
std::vector<std::uint8_t> argb_from_rgba(const Image& image);

// Menu labels treat "_" as a mnemonic marker; "__" shows one underscore.
std::string escape_label(const std::string& text);

}  // namespace sni

// The tray's state lives in a model under a lock, so any thread can change or
// read it without waiting for the main thread; the bus side follows on the
// main thread.
class GtkTray final : public Tray {
public:
    explicit GtkTray(App& app);
    ~GtkTray() override;
    GtkTray(const GtkTray&) = delete;
    GtkTray& operator=(const GtkTray&) = delete;

    Status create_menu(const std::vector<TrayMenuItem>& items) override;
    Status create_icon(const TrayIconSpec& spec) override;
    bool icon_exists(const std::string& tray_id) override;
    Status set_item_text(const std::string& item_id, const std::string& text) override;
    Status set_item_enabled(const std::string& item_id, bool enabled) override;
    Status set_item_checked(const std::string& item_id, bool checked) override;
    Result<bool> item_checked(const std::string& item_id) override;
    Status set_tooltip(const std::string& text) override;
    Status set_icon(const TrayImages& icon) override;

    // The bus name the item registered with the watcher; empty before it is owned.
    std::string bus_name() const;

    struct Impl;

private:
    // Runs GLib work on the main thread: inline there, posted from elsewhere.
    void on_main(std::function<void(Impl&)> work);

    App& app_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace halyx_desktop::shell::gtk
