// The build step that makes the tray's and the icon theme's sizes from the
// application icon: scale_icon <input.png> <size> <output.png>, scaled as the
// program scales its window icons (scale_down, core/image.h).
#define PNG_SKIP_SETJMP_CHECK
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "core/image.h"

namespace {

using halyx_desktop::Image;

// Reads the whole file into memory and passes the bytes to decode_png. On either failure it prints
// the path with the reason and returns false, leaving out unchanged.
bool read_png(const char* path, Image& out) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "scale_icon: %s: cannot be opened\n", path);
        return false;
    }
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    auto image = halyx_desktop::decode_png(bytes);
    if (!image) {
        std::fprintf(stderr, "scale_icon: %s: %s\n", path, image.error().c_str());
        return false;
    }
    out = std::move(*image);
    return true;
}

// A row stride of 0 tells libpng to compute it from the width, so rgba must hold exactly
// width*height*4 tightly packed bytes.
bool write_png(const char* path, const Image& pixels) {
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

}  // namespace

// Returns 2 for a usage or size error, 1 when reading, the square check or writing fails, and 0 on
// success.
int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: scale_icon <input.png> <size> <output.png>\n");
        return 2;
    }
    // A size argument that isn't a number parses as 0, which the range check below rejects.
    const long size = std::strtol(argv[2], nullptr, 10);
    Image in;
    if (!read_png(argv[1], in)) return 1;
    if (in.width != in.height) {
        std::fprintf(stderr, "scale_icon: %s is not square\n", argv[1]);
        return 1;
    }
    // The check comes after reading because its upper bound is the input's width, so a 256-pixel
    // input accepts 1 to 256 and the icon is never enlarged. The short-circuit keeps the unsigned
    // cast to values of at least 1.
    if (size < 1 || static_cast<std::uint32_t>(size) > in.width) {
        std::fprintf(stderr, "scale_icon: size %s: give 1 to %u pixels\n", argv[2], static_cast<unsigned>(in.width));
        return 2;
    }
    return write_png(argv[3], halyx_desktop::scale_down(in, static_cast<std::uint32_t>(size))) ? 0 : 1;
}
