/*
 * Checks the conversion of four-byte pixels to planar YUV 4:2:0, where a full-size Y plane is
 * followed by U and V planes of a quarter of its size. Flat colours are compared with known
 * values, random images with a plain one-thread reference written here, and buffers one byte short
 * must be refused. The reference and the converter have to agree to the byte, so a change of
 * rounding in one needs the same change in the other.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "app/record/video_capture.hpp"

namespace kestrum {
namespace {

struct Yuv {
    int y, u, v;
    bool operator==(const Yuv&) const = default;
};

// One colour over a 2 × 2 image whose bytes are given in memory order.
Yuv convert_flat(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, bool bgra) {
    std::vector<std::uint8_t> source;
    for (int i = 0; i < 4; ++i) source.insert(source.end(), {b0, b1, b2, 255});
    // A 2 × 2 image takes four Y bytes, then one U and one V, which is why the result is read from
    // places 0, 4 and 5.
    std::vector<std::uint8_t> pixels(6);
    EXPECT_TRUE(convert_frame_to_yuv420(source, 8, 2, 2, bgra, pixels, 1));
    for (int i = 1; i < 4; ++i) EXPECT_EQ(pixels[i], pixels[0]);
    return {pixels[0], pixels[4], pixels[5]};
}

// Red, for example: Y = 16 + ⌊66 × 255 / 256⌋ = 16 + 65 = 81, and V = 128 + ⌊112 × 1020 / 1024⌋ =
// 128 + 111 = 239. The same red in both byte orders must give the same result.
TEST(VideoConversion, PureColoursGiveTheirLimitedRangeValues) {
    struct Case {
        const char* name;
        std::uint8_t bytes[3];
        bool bgra;
        Yuv expected;
    } const cases[] = {
        {"white", {255, 255, 255}, true, {235, 128, 128}},
        {"black", {0, 0, 0}, true, {16, 128, 128}},
        {"red as B, G, R", {0, 0, 255}, true, {81, 90, 239}},
        {"red as R, G, B", {255, 0, 0}, false, {81, 90, 239}},
        {"blue as R, G, B", {0, 0, 255}, false, {40, 239, 110}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(convert_flat(c.bytes[0], c.bytes[1], c.bytes[2], c.bgra), c.expected);
    }
}

// Integer division in C++ cuts toward zero, but the forms need rounding down: −34,720 / 1024 gives
// −33, floor_div gives −34. `b` must be positive.
int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// The integer forms: Y per pixel, U and V over the sums of each 2 × 2 block.
std::vector<std::uint8_t> integer_yuv420(const std::vector<std::uint8_t>& source, std::uint32_t pitch, std::uint32_t width,
                                         std::uint32_t height, bool bgra) {
    // Both sides must be even, or the half-size planes would not fill the buffer exactly.
    const std::size_t luma = std::size_t{width} * height;
    std::vector<std::uint8_t> out(luma * 3 / 2);
    auto rgb = [&](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = source.data() + std::size_t{y} * pitch + 4 * x;
        return bgra ? std::array<int, 3>{p[2], p[1], p[0]} : std::array<int, 3>{p[0], p[1], p[2]};
    };
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto [r, g, b] = rgb(x, y);
            out[std::size_t{y} * width + x] = static_cast<std::uint8_t>(16 + floor_div(66 * r + 129 * g + 25 * b, 256));
        }
    for (std::uint32_t y = 0; y < height / 2; ++y)
        for (std::uint32_t x = 0; x < width / 2; ++x) {
            int sr = 0, sg = 0, sb = 0;
            for (auto [dx, dy] : {std::pair{0u, 0u}, {1u, 0u}, {0u, 1u}, {1u, 1u}}) {
                const auto [r, g, b] = rgb(2 * x + dx, 2 * y + dy);
                sr += r;
                sg += g;
                sb += b;
            }
            const std::size_t at = std::size_t{y} * (width / 2) + x;
            // The sums cover four pixels, so dividing by 1024 = 4 × 256 averages and scales in one
            // step and rounds just once.
            out[luma + at] = static_cast<std::uint8_t>(128 + floor_div(112 * sb - 74 * sg - 38 * sr, 1024));
            out[luma + luma / 4 + at] = static_cast<std::uint8_t>(128 + floor_div(112 * sr - 94 * sg - 18 * sb, 1024));
        }
    return out;
}

TEST(VideoConversion, EveryPlaneEqualsTheIntegerFormsForAnyBandingAndPitch) {
    // The fixed seed gives the same images on each run, so a failure can be repeated.
    std::mt19937 random(64);
    for (std::uint32_t width : {2u, 6u, 1282u})
        for (std::uint32_t height : {2u, 722u})
            for (bool bgra : {true, false}) {
                const std::uint32_t pitch = 4 * width + 20;  // wider than the pixels, as read-back rows are
                std::vector<std::uint8_t> source(std::size_t{pitch} * height);
                // The 20 spare bytes of each row are random too, so a converter that mixed up
                // pitch and width would read them and differ.
                for (auto& byte : source) byte = static_cast<std::uint8_t>(random());
                const auto expected = integer_yuv420(source, pitch, width, height, bgra);
                // At height 2 there is a single row of U and V, so 3 and 16 workers are more than
                // the rows can feed. The result must not depend on how the rows are shared out.
                for (unsigned workers : {1u, 3u, 16u}) {
                    SCOPED_TRACE(testing::Message() << width << " x " << height << " bgra " << bgra << ", " << workers
                                                    << " workers");
                    std::vector<std::uint8_t> pixels(expected.size());
                    ASSERT_TRUE(convert_frame_to_yuv420(source, pitch, width, height, bgra, pixels, workers));
                    EXPECT_EQ(pixels, expected);
                }
            }
}

TEST(VideoConversion, RefusesASourceOrTargetTooShort) {
    // 31 bytes, one fewer than the four rows of 8 need. The 12 target bytes are exactly 2 × 4 × 3
    // / 2, so in this first call the source alone is at fault.
    std::vector<std::uint8_t> source(8 * 3 + 7);  // the last row of a 2-wide, 4-high image cut short
    std::vector<std::uint8_t> pixels(12);
    EXPECT_FALSE(convert_frame_to_yuv420(source, 8, 2, 4, true, pixels, 2));
    source.resize(8 * 4);
    EXPECT_TRUE(convert_frame_to_yuv420(source, 8, 2, 4, true, pixels, 2));
    pixels.resize(11);
    EXPECT_FALSE(convert_frame_to_yuv420(source, 8, 2, 4, true, pixels, 2));
}

}  // namespace
}  // namespace kestrum
