#pragma once
// Video capture: read-back pixels of the presented frame are turned into planar 4:2:0 frames
// for the encoder thread.
#include <cstdint>
#include <span>

namespace kestrum {

// One conversion worker's share: the row pairs [first_pair, first_pair + pairs) of the
// read-back image and the matching parts of the three planes.
struct ConversionBand {
    std::span<const std::uint8_t> source;  // the whole read-back image
    std::uint32_t bytes_per_row = 0;       // row pitch of `source`
    std::uint32_t width = 0;               // even width of the frame
    std::uint32_t first_pair = 0;
    std::uint32_t pairs = 0;
    std::span<std::uint8_t> y;  // 2 × pairs × width bytes
    std::span<std::uint8_t> u;  // pairs × width/2 bytes
    std::span<std::uint8_t> v;  // pairs × width/2 bytes
    bool bgra = true;           // pixels are B, G, R, A (else R, G, B, A)
};

// Converts one band with the BT.601 limited-range coefficients scaled by 256, in 32-bit
// floating point where every product and sum is exact: Y = 16 + ⌊(66 R + 129 G + 25 B) / 256⌋
// per pixel, U and V from the sums over each 2 × 2 block.
void convert_bgra_rows_to_yuv420(const ConversionBand& band);

// Conversion workers on this machine: the processor count, at most 16, 4 when unknown.
unsigned conversion_workers();

// Converts a `width` × `height` frame (both even) of `source` into `pixels` (Y, then U, then V
// planes, width × height × 3/2 bytes) on `workers` scoped threads, one band of row pairs each.
// False, converting nothing, when `source` or `pixels` is too short.
bool convert_frame_to_yuv420(std::span<const std::uint8_t> source, std::uint32_t bytes_per_row, std::uint32_t width,
                             std::uint32_t height, bool bgra, std::span<std::uint8_t> pixels, unsigned workers);

}  // namespace kestrum
