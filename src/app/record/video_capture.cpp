#include "app/record/video_capture.hpp"

#include <algorithm>
#include <thread>
#include <vector>

namespace kestrum {

namespace {

struct Rgb {
    float r, g, b;
};

Rgb read_pixel(const std::uint8_t* pixel, bool bgra) {
    const float first = pixel[0];
    const float g = pixel[1];
    const float third = pixel[2];
    return bgra ? Rgb{third, g, first} : Rgb{first, g, third};
}

// Truncated toward zero after the clamp, as the integer forms' floor of a positive value.
std::uint8_t to_byte(float value) { return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f)); }

std::uint8_t luma(Rgb c) { return to_byte(16.0f + 0.2578125f * c.r + 0.50390625f * c.g + 0.09765625f * c.b); }

}  // namespace

void convert_bgra_rows_to_yuv420(const ConversionBand& band) {
    const std::size_t width = band.width;
    const std::size_t half = width / 2;
    for (std::size_t k = 0; k < band.pairs; ++k) {
        const std::size_t row = 2 * (std::size_t{band.first_pair} + k);
        const std::uint8_t* top = band.source.data() + row * band.bytes_per_row;
        const std::uint8_t* bottom = top + band.bytes_per_row;
        std::uint8_t* y_top = band.y.data() + 2 * k * width;
        std::uint8_t* y_bottom = y_top + width;
        for (std::size_t x = 0; x < half; ++x) {
            const Rgb block[4] = {read_pixel(top + 8 * x, band.bgra), read_pixel(top + 8 * x + 4, band.bgra),
                                  read_pixel(bottom + 8 * x, band.bgra), read_pixel(bottom + 8 * x + 4, band.bgra)};
            y_top[2 * x] = luma(block[0]);
            y_top[2 * x + 1] = luma(block[1]);
            y_bottom[2 * x] = luma(block[2]);
            y_bottom[2 * x + 1] = luma(block[3]);
            const float r = (block[0].r + block[1].r + block[2].r + block[3].r) * 0.25f;
            const float g = (block[0].g + block[1].g + block[2].g + block[3].g) * 0.25f;
            const float b = (block[0].b + block[1].b + block[2].b + block[3].b) * 0.25f;
            band.u[k * half + x] = to_byte(128.0f - 0.1484375f * r - 0.2890625f * g + 0.4375f * b);
            band.v[k * half + x] = to_byte(128.0f + 0.4375f * r - 0.3671875f * g - 0.0703125f * b);
        }
    }
}

unsigned conversion_workers() {
    const unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 4 : std::min(count, 16u);
}

bool convert_frame_to_yuv420(std::span<const std::uint8_t> source, std::uint32_t bytes_per_row, std::uint32_t width,
                             std::uint32_t height, bool bgra, std::span<std::uint8_t> pixels, unsigned workers) {
    const std::size_t luma_size = std::size_t{width} * height;
    const std::size_t chroma_size = luma_size / 4;
    const std::uint32_t pairs = height / 2;
    if (pixels.size() < luma_size + 2 * chroma_size) return false;
    if (pairs > 0 && (bytes_per_row < 4ull * width ||
                      source.size() < (2ull * pairs - 1) * bytes_per_row + 4ull * width))
        return false;

    const std::span<std::uint8_t> y = pixels.first(luma_size);
    const std::span<std::uint8_t> u = pixels.subspan(luma_size, chroma_size);
    const std::span<std::uint8_t> v = pixels.subspan(luma_size + chroma_size, chroma_size);
    const std::uint32_t band_pairs = std::max((pairs + std::max(workers, 1u) - 1) / std::max(workers, 1u), 1u);
    const std::size_t half = width / 2;
    std::vector<std::jthread> threads;
    for (std::uint32_t first = 0; first < pairs; first += band_pairs) {
        const std::uint32_t count = std::min(band_pairs, pairs - first);
        ConversionBand band{source, bytes_per_row, width, first, count, y.subspan(2 * first * std::size_t{width}, 2 * count * std::size_t{width}),
                            u.subspan(first * half, count * half), v.subspan(first * half, count * half), bgra};
        threads.emplace_back([band] { convert_bgra_rows_to_yuv420(band); });
    }
    return true;  // the workers join here
}

}  // namespace kestrum
