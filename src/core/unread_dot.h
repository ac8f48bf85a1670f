// The unread dot drawn on the tray icon.
#pragma once

#include "core/image.h"

namespace halyx_desktop {

inline constexpr Rgba kUnreadDotColour{0x8b, 0xd3, 0xa8, 0xff};

// Paints an opaque filled disc of radius width / 6 whose centre sits radius + 2
// pixels in from the right and bottom edges. Pixels are replaced, not blended;
// the disc is clipped at the image's edges. An image whose pixel buffer does
// not match its size is left alone.
void draw_unread_dot(Image& image);

}  // namespace halyx_desktop
