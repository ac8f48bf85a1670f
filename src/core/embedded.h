// Files compiled into the program.
#pragma once

#include <cstdint>
#include <span>

namespace halyx_desktop {

// icons/icon.png: the application icon, a 512 x 512 8-bit RGBA PNG.
std::span<const std::uint8_t> embedded_icon_png();

}  // namespace halyx_desktop
