// Files compiled into the program.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace halyx_desktop {

// icons/icon.png: the application icon, a 512 x 512 8-bit RGBA PNG.
std::span<const std::uint8_t> embedded_icon_png();

// src/shell/bridge.js: the local pages' command bridge, as UTF-8 text.
std::string_view embedded_bridge_script();

}  // namespace halyx_desktop
