#include "core/embedded.h"

#include <cstddef>

extern const unsigned char halyx_icon_png[];
extern const std::size_t halyx_icon_png_size;

namespace halyx_desktop {

std::span<const std::uint8_t> embedded_icon_png() {
    return {reinterpret_cast<const std::uint8_t*>(halyx_icon_png), halyx_icon_png_size};
}

// embedded_tray_icon_pngs: generated with its table (CMakeLists.txt).

}  // namespace halyx_desktop
