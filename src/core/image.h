// Raw images and PNG decoding.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"

namespace halyx_desktop {

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// 8-bit RGBA pixels, 4 bytes a pixel, rows top to bottom.
struct Image {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Decodes a PNG file's bytes into 8-bit RGBA.
Result<Image> decode_png(std::span<const std::uint8_t> png);

}  // namespace halyx_desktop
