// The build step that makes the icon theme's sizes from the application
// icon: scale_icon <input.png> <size> <output.png>. Each output pixel is the
// area-weighted mean of the input pixels it covers, in premultiplied alpha, so
// that edges against transparency keep their colour and no size (24 and 48
// do not divide 512) loses a row or column.
#define PNG_SKIP_SETJMP_CHECK
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Pixels {
    std::vector<png_byte> rgba;
    png_uint_32 width = 0;
    png_uint_32 height = 0;
};

bool read_png(const char* path, Pixels& out) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path)) {
        std::fprintf(stderr, "scale_icon: %s: %s\n", path, image.message);
        return false;
    }
    image.format = PNG_FORMAT_RGBA;
    out.width = image.width;
    out.height = image.height;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        std::fprintf(stderr, "scale_icon: %s: %s\n", path, image.message);
        return false;
    }
    return true;
}

bool write_png(const char* path, const Pixels& pixels) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = pixels.width;
    image.height = pixels.height;
    image.format = PNG_FORMAT_RGBA;
    if (!png_image_write_to_file(&image, path, 0, pixels.rgba.data(), 0, nullptr)) {
        std::fprintf(stderr, "scale_icon: %s: %s\n", path, image.message);
        return false;
    }
    return true;
}

// How much of source cell i lies inside [from, to), per axis.
double overlap(double from, double to, unsigned i) {
    return std::max(0.0, std::min(to, i + 1.0) - std::max(from, static_cast<double>(i)));
}

Pixels scale(const Pixels& in, png_uint_32 size) {
    Pixels out;
    out.width = out.height = size;
    out.rgba.resize(static_cast<std::size_t>(size) * size * 4);
    const double sx = static_cast<double>(in.width) / size;
    const double sy = static_cast<double>(in.height) / size;
    for (png_uint_32 y = 0; y < size; ++y) {
        const double y0 = y * sy, y1 = (y + 1) * sy;
        for (png_uint_32 x = 0; x < size; ++x) {
            const double x0 = x * sx, x1 = (x + 1) * sx;
            double sum[4] = {0, 0, 0, 0};
            for (auto j = static_cast<unsigned>(y0); j < std::min<double>(std::ceil(y1), in.height); ++j) {
                const double wy = overlap(y0, y1, j);
                for (auto i = static_cast<unsigned>(x0); i < std::min<double>(std::ceil(x1), in.width); ++i) {
                    const double w = wy * overlap(x0, x1, i);
                    const png_byte* p = &in.rgba[(static_cast<std::size_t>(j) * in.width + i) * 4];
                    const double a = p[3] / 255.0;
                    for (int c = 0; c < 3; ++c) sum[c] += w * p[c] * a;
                    sum[3] += w * a;
                }
            }
            png_byte* q = &out.rgba[(static_cast<std::size_t>(y) * size + x) * 4];
            const double area = sx * sy;
            const double alpha = sum[3] / area;
            for (int c = 0; c < 3; ++c)
                q[c] = sum[3] > 0 ? static_cast<png_byte>(std::lround(std::clamp(sum[c] / sum[3], 0.0, 255.0))) : 0;
            q[3] = static_cast<png_byte>(std::lround(std::clamp(alpha * 255.0, 0.0, 255.0)));
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: scale_icon <input.png> <size> <output.png>\n");
        return 2;
    }
    const long size = std::strtol(argv[2], nullptr, 10);
    Pixels in;
    if (!read_png(argv[1], in)) return 1;
    if (in.width != in.height) {
        std::fprintf(stderr, "scale_icon: %s is not square\n", argv[1]);
        return 1;
    }
    if (size < 1 || static_cast<png_uint_32>(size) > in.width) {
        std::fprintf(stderr, "scale_icon: size %s: give 1 to %u pixels\n", argv[2], static_cast<unsigned>(in.width));
        return 2;
    }
    return write_png(argv[3], scale(in, static_cast<png_uint_32>(size))) ? 0 : 1;
}
