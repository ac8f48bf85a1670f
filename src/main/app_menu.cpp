#include "main/app_menu.h"

namespace halyx_desktop {

Status build_app_menu(shell::App&) { return success(); }

}  // namespace halyx_desktop
