/*
 * Builds a complete PNG file in memory from RGBA bytes without compressing them. Rows get a filter
 * byte, the result is wrapped in a zlib stream of stored blocks, and that stream becomes the
 * single IDAT chunk between the header and end chunks. Two checksums are involved: Adler-32 closes
 * the zlib stream, and a CRC-32 closes each chunk.
 */
#include "app/record/png_writer.hpp"

#include <algorithm>
#include <array>
#include <cassert>

namespace kestrum {
namespace {

constexpr std::array<std::uint8_t, 8> kSignature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// A stored block gives its length in 16 bits, so longer data has to be split.
constexpr std::size_t kStoredBlockMax = 65535;

constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        // Each table entry is the CRC remainder of one byte value, worked out bit by bit with the
        // lowest bit first, so that crc32 can handle a whole byte per lookup.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = make_crc_table();

void put_u32_be(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void put_u16_le(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Each whole row behind a filter byte 0 (no filter).
std::vector<std::uint8_t> filtered_rows(std::uint32_t width, std::span<const std::uint8_t> pixels) {
    const std::size_t row_bytes = std::size_t{4} * width;
    // The division needs a width above 0, which encode_png asserts. An incomplete last row is
    // dropped: at width 2 a row has 8 bytes, so 20 bytes give 2 rows and 18 bytes of output.
    const std::size_t rows = pixels.size() / row_bytes;
    std::vector<std::uint8_t> data;
    data.reserve((row_bytes + 1) * rows);
    for (std::size_t y = 0; y < rows; ++y) {
        data.push_back(0);
        const auto row = pixels.subspan(y * row_bytes, row_bytes);
        data.insert(data.end(), row.begin(), row.end());
    }
    return data;
}

}  // namespace

std::vector<std::uint8_t> zlib_stored_stream(std::span<const std::uint8_t> data) {
    // Rounds up, so 65535 bytes take one block and 65536 take two; empty data still needs one
    // block to carry the final flag.
    const std::size_t blocks = std::max<std::size_t>(1, (data.size() + kStoredBlockMax - 1) / kStoredBlockMax);
    std::vector<std::uint8_t> out;
    // Two header bytes, five bytes in front of each block and four for the checksum.
    out.reserve(2 + data.size() + 5 * blocks + 4);
    out.push_back(0x78);
    out.push_back(0x01);
    std::size_t offset = 0;
    do {
        const std::size_t piece = std::min(kStoredBlockMax, data.size() - offset);
        const bool last = offset + piece == data.size();
        out.push_back(last ? 0x01 : 0x00);
        put_u16_le(out, static_cast<std::uint16_t>(piece));
        // The format repeats the length with its bits inverted; the cast keeps the low 16 bits of
        // the wider complement.
        put_u16_le(out, static_cast<std::uint16_t>(~piece));
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                   data.begin() + static_cast<std::ptrdiff_t>(offset + piece));
        offset += piece;
    } while (offset < data.size());
    put_u32_be(out, adler32(data));
    return out;
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
    // Inverting on entry and exit lets a finished CRC be passed back in to continue over further
    // bytes.
    crc = ~crc;
    for (std::uint8_t b : bytes) crc = kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::uint32_t adler32(std::span<const std::uint8_t> bytes) {
    constexpr std::uint32_t kMod = 65521;
    // 5552 bytes is the longest run whose sums cannot overflow 32 bits before the reduction.
    constexpr std::size_t kRun = 5552;
    // For the bytes 1 and 2, a goes 1, 2, 4 and b goes 0, 2, 6, which gives 0x00060004.
    std::uint32_t a = 1, b = 0;
    for (std::size_t start = 0; start < bytes.size(); start += kRun) {
        const std::size_t end = std::min(bytes.size(), start + kRun);
        for (std::size_t i = start; i < end; ++i) {
            a += bytes[i];
            b += a;
        }
        a %= kMod;
        b %= kMod;
    }
    return (b << 16) | a;
}

void png_write_chunk(std::vector<std::uint8_t>& out, std::string_view type, std::span<const std::uint8_t> data) {
    assert(type.size() == 4);
    put_u32_be(out, static_cast<std::uint32_t>(data.size()));
    // The CRC covers the type and the data but not the length, so its start is noted after the
    // length is written.
    const std::size_t type_at = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    put_u32_be(out, crc32(std::span<const std::uint8_t>(out).subspan(type_at)));
}

std::vector<std::uint8_t> encode_png(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels) {
    assert(width > 0);
    std::vector<std::uint8_t> header;
    put_u32_be(header, width);
    put_u32_be(header, height);
    header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter, no interlace

    const std::vector<std::uint8_t> stream = zlib_stored_stream(filtered_rows(width, pixels));
    std::vector<std::uint8_t> out(kSignature.begin(), kSignature.end());
    // Each of the three chunks adds 12 bytes around its data: length, type and CRC at 4 bytes
    // each.
    out.reserve(kSignature.size() + 3 * 12 + header.size() + stream.size());
    png_write_chunk(out, "IHDR", header);
    png_write_chunk(out, "IDAT", stream);
    png_write_chunk(out, "IEND", {});
    return out;
}

}  // namespace kestrum
