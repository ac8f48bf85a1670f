/*
 * Menu and zoom handlers that take no action; building the menu always succeeds.
 */
#include "main/app_menu.h"

namespace halyx_desktop {

Status build_app_menu(shell::App&) { return success(); }

void on_zoom_menu_event(shell::App&, const std::string&) {}

void apply_zoom(shell::App&) {}

}  // namespace halyx_desktop
