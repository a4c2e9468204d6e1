/*
 * Uploads known bytes into mappable GPU buffers, reads them back through a blocking call and
 * compares bytes, sizes and usage flags. create_buffer_with_data fills a buffer, and
 * read_buffer_blocking yields either the bytes or an error that message turns into text. Expected
 * sizes follow one padding rule, checked first on plain numbers and then on real buffers. The last
 * tests put a buffer or device into a state where reading has to fail.
 */
#include "gpu/readback.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <numeric>
#include <vector>

#include "support/gpu_test_device.hpp"

namespace kestrum::gpu {
namespace {

// Devices without 16-bit floats unless a test asks for them.
class GpuReadback : public test::GpuTest {
protected:
    test::TestDeviceOptions device_options() const override {
        test::TestDeviceOptions options;
        options.shader_f16 = false;
        return options;
    }
    const Device& device() const { return gpu.device; }
};

// Starts at 1, so for the sizes used here no data byte is zero and padding stands apart from it; n
// = 17 gives 1 to 17.
std::vector<std::byte> counting_bytes(std::size_t n) {
    std::vector<std::byte> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::byte>(i + 1);
    return bytes;
}

TEST(GpuBufferSize, PaddedSizesAreWholeWordsOfAtLeastSixteenBytes) {
    // 17 rounds up to the next multiple of four, 20, while 0 and 1 are lifted to the minimum of
    // 16.
    for (auto [requested, padded] : {std::pair<std::uint64_t, std::uint64_t>{0, 16}, {1, 16}, {16, 16}, {17, 20}, {20, 20}, {1001, 1004}}) {
        EXPECT_EQ(padded_buffer_size(requested), padded) << requested;
    }
}

TEST_F(GpuReadback, SegmentsArePaddedAndPlacedAtTheRunningSumOfRequestedSizes) {
    const std::uint64_t sizes[] = {10, 30, 7};
    auto segments = create_readback_segments(device(), "test readback", sizes);
    ASSERT_EQ(segments.size(), 3u);
    const std::uint64_t expected_size[] = {16, 32, 16};
    // Offsets add requested sizes, not padded ones: the third is 10 + 30 = 40, not 16 + 32 = 48.
    const std::uint64_t expected_offset[] = {0, 10, 40};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(segments[i].buffer.size(), expected_size[i]);
        EXPECT_EQ(segments[i].offset, expected_offset[i]);
        EXPECT_EQ(segments[i].buffer.usage(), BufferUsage::MAP_READ | BufferUsage::COPY_DST);
        EXPECT_EQ(segments[i].buffer.label(), "test readback");
    }
}

TEST_F(GpuReadback, BufferWithoutBytesIsSixteenBytesAndReadsAsZeros) {
    // COPY_DST is not asked for here, yet the usage check below expects it to be added.
    Buffer buffer = create_buffer_with_data(device(), gpu.queue, "empty", {}, BufferUsage::MAP_READ);
    EXPECT_EQ(buffer.size(), 16u);
    EXPECT_EQ(buffer.usage(), BufferUsage::MAP_READ | BufferUsage::COPY_DST);
    auto bytes = read_buffer_blocking(device(), {buffer});
    ASSERT_TRUE(bytes.has_value()) << message(bytes.error());
    EXPECT_EQ(*bytes, std::vector<std::byte>(16, std::byte{0}));
}

TEST_F(GpuReadback, WrittenBytesComeBackWithZeroPadding) {
    const auto data = counting_bytes(17);
    Buffer buffer = create_buffer_with_data(device(), gpu.queue, "seventeen", data, BufferUsage::MAP_READ);
    ASSERT_EQ(buffer.size(), 20u);
    auto bytes = read_buffer_blocking(device(), {buffer});
    ASSERT_TRUE(bytes.has_value()) << message(bytes.error());
    auto expected = data;
    expected.resize(20, std::byte{0});
    EXPECT_EQ(*bytes, expected);
    EXPECT_FALSE(buffer.is_mapped());  // unmapped again, so it can be read once more
    EXPECT_TRUE(read_buffer_blocking(device(), {buffer}).has_value());
}

TEST_F(GpuReadback, SliceReturnsExactlyItsBytes) {
    Buffer buffer = create_buffer_with_data(device(), gpu.queue, "slice", counting_bytes(32), BufferUsage::MAP_READ);
    // Offset 8 and length 12 select the values 9 to 20.
    auto bytes = read_buffer_blocking(device(), {buffer, 8, 12});
    ASSERT_TRUE(bytes.has_value()) << message(bytes.error());
    const auto all = counting_bytes(32);
    EXPECT_EQ(*bytes, std::vector<std::byte>(all.begin() + 8, all.begin() + 20));
}

TEST_F(GpuReadback, MappedBufferGivesTheMapErrorAndStaysMapped) {
    Buffer buffer = create_buffer_with_data(device(), gpu.queue, "mapped", counting_bytes(16), BufferUsage::MAP_READ);
    bool mapped = false;
    // The callback writes to a local by reference; the waiting poll below lets it run before the
    // flag is tested.
    buffer.map_async(MapMode::Read, [&](std::expected<void, BufferMapError> r) { mapped = r.has_value(); });
    ASSERT_TRUE(device().poll(Maintain::wait()).has_value());
    ASSERT_TRUE(mapped);

    auto bytes = read_buffer_blocking(device(), {buffer});
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error(), ReadbackError(BufferMapError::AlreadyMapped));
    EXPECT_TRUE(buffer.is_mapped());  // the other mapping is left alone
    buffer.unmap();
}

TEST_F(GpuReadback, LostDeviceIsAnErrorNotBytes) {
    Buffer buffer = create_buffer_with_data(device(), gpu.queue, "lost", counting_bytes(16), BufferUsage::MAP_READ);
    device().destroy();
    auto bytes = read_buffer_blocking(device(), {buffer});
    ASSERT_FALSE(bytes.has_value());
    // Only some text is required, since which error a destroyed device gives is left open.
    EXPECT_FALSE(message(bytes.error()).empty());
}


}  // namespace
}  // namespace kestrum::gpu
