#pragma once
// A PNG encoder for 8-bit RGBA images held in memory. It compresses nothing: the image data
// go into the zlib stream as stored deflate blocks, which keeps the output exact and free of
// any compression library. Writing the bytes to disk is the caller's.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kestrum {

// The file bytes of a `width` × `height` image whose pixels are R, G, B, A bytes, rows top to
// bottom, 4 × width bytes each. Only whole rows are written (a trailing partial row is
// ignored); callers pass exactly `height` rows. `width` must not be 0.
std::vector<std::uint8_t> encode_png(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels);

// Appends one chunk: data length (big-endian), the 4-byte type, the data and the CRC-32 of
// type and data (big-endian).
void png_write_chunk(std::vector<std::uint8_t>& out, std::string_view type, std::span<const std::uint8_t> data);

// A zlib stream holding `data` in stored deflate blocks of at most 65,535 bytes, the last
// flagged final, followed by the Adler-32 of `data`.
std::vector<std::uint8_t> zlib_stored_stream(std::span<const std::uint8_t> data);

// The CRC-32 of PNG and zlib (reflected, all ones in, inverted out).
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

// The Adler-32 of zlib (sums modulo 65,521, starting from 1 and 0).
std::uint32_t adler32(std::span<const std::uint8_t> bytes);

}  // namespace kestrum
