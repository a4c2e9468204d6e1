/*
 * Decodes a PNG through libpng's simplified API into packed rows, top row first, so pixel (x, y)
 * starts at byte (y * width + x) * 4.
 */
#pragma once
// A PNG file the program wrote, read back as 8-bit RGBA.
#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrum::test {

struct DecodedPng {
    bool ok = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

inline DecodedPng decode_png(const std::string& path) {
    DecodedPng d;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return d;
    image.format = PNG_FORMAT_RGBA;
    d.pixels.resize(PNG_IMAGE_SIZE(image));
    // A failure here still leaves size and pixels filled in, so check ok first.
    d.ok = png_image_finish_read(&image, nullptr, d.pixels.data(), 0, nullptr) != 0;
    d.width = image.width;
    d.height = image.height;
    return d;
}

}  // namespace kestrum::test
