#include "core/unread_dot.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace halyx_desktop {

void draw_unread_dot(Image& image) {
    const std::int64_t w = image.width;
    const std::int64_t h = image.height;
    if (image.rgba.size() != static_cast<std::size_t>(w * h * 4)) return;
    const std::int64_t r = w / 6;
    const std::int64_t cx = w - r - 2;
    const std::int64_t cy = h - r - 2;
    for (std::int64_t y = std::max<std::int64_t>(0, cy - r); y <= std::min(h - 1, cy + r); ++y) {
        for (std::int64_t x = std::max<std::int64_t>(0, cx - r); x <= std::min(w - 1, cx + r); ++x) {
            const std::int64_t dx = x - cx;
            const std::int64_t dy = y - cy;
            if (dx * dx + dy * dy > r * r) continue;
            auto* p = &image.rgba[static_cast<std::size_t>((y * w + x) * 4)];
            p[0] = kUnreadDotColour.r;
            p[1] = kUnreadDotColour.g;
            p[2] = kUnreadDotColour.b;
            p[3] = kUnreadDotColour.a;
        }
    }
}

}  // namespace halyx_desktop
