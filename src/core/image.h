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

// The image shrunk to size x size. Each output pixel is the area-weighted mean
// of the input pixels it covers, in premultiplied alpha, so that edges against
// transparency keep their colour and no size (24 and 48 do not divide 512)
// loses a row or column. For an image at least size pixels on each side.
Image scale_down(const Image& in, std::uint32_t size);

}  // namespace halyx_desktop
