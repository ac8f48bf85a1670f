// Files compiled into the program.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace halyx_desktop {

// icons/icon.png: the application icon, a 512 x 512 8-bit RGBA PNG.
std::span<const std::uint8_t> embedded_icon_png();

// The same icon as 8-bit RGBA PNGs at the sizes tray hosts draw it (16, 22,
// 24, 32, 48 and 64 pixels square, smallest first), each the area average of
// the original's pixels, made when the program is built.
std::vector<std::span<const std::uint8_t>> embedded_tray_icon_pngs();

}  // namespace halyx_desktop
