// Shrinking the application icon to the window and theme sizes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/image.h"

using halyx_desktop::Image;
using halyx_desktop::scale_down;

namespace {

Image filled(std::uint32_t size, std::vector<std::uint8_t> pixel) {
    Image image;
    image.width = image.height = size;
    for (std::uint32_t i = 0; i < size * size; ++i) image.rgba.insert(image.rgba.end(), pixel.begin(), pixel.end());
    return image;
}

std::vector<std::uint8_t> pixel_at(const Image& image, std::uint32_t x, std::uint32_t y) {
    const auto* p = &image.rgba[(std::size_t{y} * image.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

}  // namespace

// An opaque image stays opaque to its last row and column at every size,
// also where the size does not divide the image's.
TEST(ScaleDown, AnOpaqueImageStaysOpaqueToItsEdgesAtEverySize) {
    const Image icon = filled(512, {10, 200, 30, 255});
    for (const std::uint32_t size : {16u, 24u, 48u, 256u, 500u}) {
        const Image out = scale_down(icon, size);
        ASSERT_EQ(out.width, size);
        ASSERT_EQ(out.rgba.size(), std::size_t{size} * size * 4);
        for (const std::uint32_t at : {0u, size / 2, size - 1})
            EXPECT_EQ(pixel_at(out, at, at), (std::vector<std::uint8_t>{10, 200, 30, 255})) << size << " at " << at;
    }
}

// A pixel beside transparency keeps its colour, at the share of the area it
// covers: a transparent pixel's colour counts for nothing.
TEST(ScaleDown, TransparencyLendsNoColour) {
    Image image;
    image.width = image.height = 2;
    image.rgba = {200, 40, 40, 255, 0, 0, 0, 0,  //
                  0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(pixel_at(scale_down(image, 1), 0, 0), (std::vector<std::uint8_t>{200, 40, 40, 64}));
    EXPECT_EQ(pixel_at(scale_down(filled(2, {0, 0, 0, 0}), 1), 0, 0), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}
