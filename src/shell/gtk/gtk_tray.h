#pragma once

#include "shell/shell.h"

namespace halyx_desktop::shell::gtk {

// Not built yet: every operation reports that the facility is unavailable.
class GtkTray final : public Tray {
public:
    explicit GtkTray(App& app) : app_(app) {}
    Status create_menu(const std::vector<TrayMenuItem>&) override { return fail("the tray is not available"); }
    Status create_icon(const TrayIconSpec&) override { return fail("the tray is not available"); }
    bool icon_exists(const std::string&) override { return false; }
    Status set_item_text(const std::string&, const std::string&) override { return fail("the tray is not available"); }
    Status set_item_enabled(const std::string&, bool) override { return fail("the tray is not available"); }
    Status set_item_checked(const std::string&, bool) override { return fail("the tray is not available"); }
    Result<bool> item_checked(const std::string&) override { return fail("the tray is not available"); }
    Status set_tooltip(const std::string&) override { return fail("the tray is not available"); }
    Status set_icon(const Image&) override { return fail("the tray is not available"); }
private:
    [[maybe_unused]] App& app_;
};

}  // namespace halyx_desktop::shell::gtk
