// The PNG writer against hand-made bytes, zlib's inflater and libpng's reader.
#include <png.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "app/record/png_writer.hpp"

namespace kestrum {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks an encoder that packs RGBA pixels into a PNG through uncompressed zlib blocks. chunks_of
// cuts the file into chunks, reading PNG's big-endian numbers with be32; stored_blocks walks the
// block framing of a zlib stream, and inflate_all decodes such a stream with zlib itself. Framing
// and content are thus judged apart, and the large image also goes through libpng back to pixels.
std::uint32_t be32(const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

struct Chunk {
    std::string type;
    Bytes data;
    std::uint32_t crc = 0;
};

// Starts after the 8-byte signature and steps 12 + length bytes a time: length, type and CRC take
// 4 bytes each around the data. The 1 × 1 image gives chunks at 8, 33 and 61 and ends at 73.
std::vector<Chunk> chunks_of(const Bytes& file) {
    std::vector<Chunk> chunks;
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t length = be32(file, at);
        Chunk c;
        c.type.assign(file.begin() + at + 4, file.begin() + at + 8);
        c.data.assign(file.begin() + at + 8, file.begin() + at + 8 + length);
        c.crc = be32(file, at + 8 + length);
        chunks.push_back(c);
        at += 12 + length;
    }
    return chunks;
}

// Lengths of the stored blocks of a zlib stream, each with its final flag.
std::vector<std::pair<std::uint32_t, bool>> stored_blocks(const Bytes& stream) {
    std::vector<std::pair<std::uint32_t, bool>> blocks;
    std::size_t at = 2;
    for (;;) {
        // A stored block starts on a byte boundary, so its first byte is 1 for the last block and
        // 0 for the others; length and complement follow, low byte first.
        const bool last = stream[at] == 1;
        const std::uint32_t length = stream[at + 1] | stream[at + 2] << 8;
        const std::uint32_t complement = stream[at + 3] | stream[at + 4] << 8;
        EXPECT_EQ(length ^ complement, 0xFFFFu);
        blocks.emplace_back(length, last);
        at += 5 + length;
        if (last) break;
    }
    EXPECT_EQ(at + 4, stream.size());
    return blocks;
}

Bytes inflate_all(const Bytes& stream, std::size_t expected) {
    // The spare byte keeps the buffer non-empty when nothing is expected and lets a stream one
    // byte too long show up in the returned size; a longer one fails the Z_OK check.
    Bytes out(expected + 1);
    uLongf size = out.size();
    EXPECT_EQ(uncompress(out.data(), &size, stream.data(), stream.size()), Z_OK);
    out.resize(size);
    return out;
}

Bytes gradient(std::uint32_t w, std::uint32_t h) {
    Bytes px(std::size_t{w} * h * 4);
    // i * 7 alone repeats every 256 bytes, and a 640-pixel row is ten such periods, so its rows
    // would be identical and a swapped row would go unnoticed. The i / 4093 term shifts the
    // pattern.
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7 + i / 4093);
    return px;
}

TEST(PngWriter, OneRedPixelByteForByte) {
    const Bytes px = {255, 0, 0, 255};
    const Bytes file = encode_png(1, 1, px);
    ASSERT_EQ(file.size(), 73u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), (Bytes{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}));

    const auto chunks = chunks_of(file);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].type, "IHDR");
    EXPECT_EQ(chunks[0].data, (Bytes{0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0}));
    EXPECT_EQ(chunks[0].crc, 0x1F15C489u);  // the well-known CRC of a 1 × 1 RGBA header

    EXPECT_EQ(chunks[1].type, "IDAT");
    // Header, one final stored block of 5 bytes (filter 0, then the pixel), Adler-32:
    // a = 1 + 255 + 255 = 511, b = 1 + 256 + 256 + 256 + 511 = 1280.
    EXPECT_EQ(chunks[1].data,
              (Bytes{0x78, 0x01, 0x01, 0x05, 0x00, 0xFA, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0x05, 0x00, 0x01, 0xFF}));

    const Bytes iend(file.end() - 12, file.end());
    EXPECT_EQ(iend, (Bytes{0, 0, 0, 0, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82}));
}

TEST(PngWriter, ChecksumsOfKnownTexts) {
    const std::string text = "123456789";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    EXPECT_EQ(crc32(bytes), 0xCBF43926u);
    EXPECT_EQ(adler32(bytes), 0x091E01DEu);
    // Long input: the sums must be reduced before they overflow.
    const Bytes ones(1'000'000, 0xFF);
    // Here the first sum ends at 255,000,001, but the second would pass 10^14 without the
    // reduction. The leading :: picks zlib's function as the reference.
    EXPECT_EQ(adler32(ones), ::adler32(1, ones.data(), static_cast<uInt>(ones.size())));
}

TEST(PngWriter, StoredBlocksSplitAt65535Bytes) {
    using Blocks = std::vector<std::pair<std::uint32_t, bool>>;
    Blocks fourteen_and_a_rest(14, {65535u, false});  // 640 × 360: rows of 2,561 bytes
    fourteen_and_a_rest.emplace_back(4470u, true);
    struct Case {
        std::size_t bytes;
        Blocks blocks;
    };
    // Empty input still needs one final block, and exactly 65,535 bytes must not be followed by an
    // empty one.
    const Case cases[] = {
        {0, {{0, true}}},
        {65535, {{65535, true}}},
        {65536, {{65535, false}, {1, true}}},
        {921960, fourteen_and_a_rest},
    };
    for (const Case& c : cases) {
        Bytes data(c.bytes);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
        const Bytes stream = zlib_stored_stream(data);
        EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 2), (Bytes{0x78, 0x01}));
        EXPECT_EQ(stored_blocks(stream), c.blocks) << c.bytes;
        EXPECT_EQ(inflate_all(stream, data.size()), data) << c.bytes;
    }
}

TEST(PngWriter, LargeImageDecodesWithZlibAndLibpng) {
    const std::uint32_t w = 640, h = 360;
    const Bytes px = gradient(w, h);
    const Bytes file = encode_png(w, h, px);
    // 921,960 raw bytes + 15 block headers of 5 + 6 for the zlib header and checksum = 922,041;
    // signature, IHDR, IDAT framing and IEND add 57.
    EXPECT_EQ(file.size(), 922098u);
    const auto chunks = chunks_of(file);
    ASSERT_EQ(chunks.size(), 3u);
    const Bytes raw = inflate_all(chunks[1].data, 921960);
    ASSERT_EQ(raw.size(), 921960u);
    for (std::uint32_t y = 0; y < h; ++y) ASSERT_EQ(raw[y * 2561], 0) << y;  // filter byte of each row

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_memory(&image, file.data(), file.size()), 0) << image.message;
    EXPECT_EQ(image.width, w);
    EXPECT_EQ(image.height, h);
    // Set after the header is read, which fills in the file's own format, and before
    // PNG_IMAGE_SIZE, which depends on it.
    image.format = PNG_FORMAT_RGBA;
    Bytes decoded(PNG_IMAGE_SIZE(image));
    ASSERT_NE(png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr), 0) << image.message;
    EXPECT_EQ(decoded, px);
}

TEST(PngWriter, ATrailingPartialRowIsLeftOut) {
    Bytes px = gradient(2, 2);
    px.insert(px.end(), {1, 2, 3});
    const auto chunks = chunks_of(encode_png(2, 2, px));
    EXPECT_EQ(inflate_all(chunks[1].data, 18).size(), 18u);  // two rows of 1 + 8 bytes
}

}  // namespace
}  // namespace kestrum
