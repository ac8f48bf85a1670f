#pragma once

#include "shell/shell.h"

namespace halyx_desktop::shell::gtk {

// Not built yet: every operation reports that the facility is unavailable.
class GtkAppMenu final : public AppMenu {
public:
    explicit GtkAppMenu(App& app) : app_(app) {}
    Status set_app_menu(const std::vector<Submenu>&) override { return fail("the application menu is not available"); }
    void on_menu_event(std::function<void(const std::string&)>) override {}
private:
    [[maybe_unused]] App& app_;
};

}  // namespace halyx_desktop::shell::gtk
