/*
 * Decodes PNG bytes into an Image through libpng's simplified API, and shrinks an Image by area
 * averaging. decode_png produces the packed RGBA buffer that scale_down reads; neither keeps state
 * between calls.
 */
#include "core/image.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace halyx_desktop {

Result<Image> decode_png(std::span<const std::uint8_t> png) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    // The header is read first so that width and height are known before the pixel buffer is
    // sized; on failure image.message holds libpng's reason.
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
        return fail(std::string("could not decode the icon: ") + image.message);
    }
    // Asking for RGBA here makes libpng convert palette, grey and 16-bit input to Image's 4-byte
    // layout.
    image.format = PNG_FORMAT_RGBA;
    Image out;
    out.width = image.width;
    out.height = image.height;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means packed rows of width times 4 bytes.
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        std::string message = image.message;
        png_image_free(&image);
        return fail("could not decode the icon: " + message);
    }
    return out;
}

namespace {

// How much of source cell i lies inside [from, to), per axis.
double overlap(double from, double to, unsigned i) {
    // Example: the span 21.33 to 42.67 gives cell 21 a weight of 0.67, cell 30 a weight of 1 and
    // cell 42 a weight of 0.67.
    return std::max(0.0, std::min(to, i + 1.0) - std::max(from, static_cast<double>(i)));
}

}  // namespace

Image scale_down(const Image& in, std::uint32_t size) {
    Image out;
    out.width = out.height = size;
    out.rgba.resize(static_cast<std::size_t>(size) * size * 4);
    // 512 to 24 gives 21.33 input pixels per output pixel, so the cells at each edge count only in
    // part.
    const double sx = static_cast<double>(in.width) / size;
    const double sy = static_cast<double>(in.height) / size;
    for (std::uint32_t y = 0; y < size; ++y) {
        const double y0 = y * sy, y1 = (y + 1) * sy;
        for (std::uint32_t x = 0; x < size; ++x) {
            const double x0 = x * sx, x1 = (x + 1) * sx;
            double sum[4] = {0, 0, 0, 0};
            for (auto j = static_cast<unsigned>(y0); j < std::min<double>(std::ceil(y1), in.height); ++j) {
                const double wy = overlap(y0, y1, j);
                for (auto i = static_cast<unsigned>(x0); i < std::min<double>(std::ceil(x1), in.width); ++i) {
                    const double w = wy * overlap(x0, x1, i);
                    const std::uint8_t* p = &in.rgba[(static_cast<std::size_t>(j) * in.width + i) * 4];
                    const double a = p[3] / 255.0;
                    // Colour is weighted by alpha so that transparent pixels add none; dividing by
                    // sum[3] below undoes that weighting.
                    for (int c = 0; c < 3; ++c) sum[c] += w * p[c] * a;
                    sum[3] += w * a;
                }
            }
            std::uint8_t* q = &out.rgba[(static_cast<std::size_t>(y) * size + x) * 4];
            const double area = sx * sy;
            const double alpha = sum[3] / area;
            for (int c = 0; c < 3; ++c)
                q[c] = sum[3] > 0 ? static_cast<std::uint8_t>(std::lround(std::clamp(sum[c] / sum[3], 0.0, 255.0))) : 0;
            q[3] = static_cast<std::uint8_t>(std::lround(std::clamp(alpha * 255.0, 0.0, 255.0)));
        }
    }
    return out;
}

}  // namespace halyx_desktop
