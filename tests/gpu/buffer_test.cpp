/*
 * Exercises GPU buffers end to end: usage flags as text, queue writes, copies and clears, and the
 * life of a mapping from request to unmap. Data goes in through write_words or a mapped range,
 * moves by recorded copies, and comes back through read_words for comparison. Map requests report
 * through a callback: a refused one at once, an accepted one during a poll, so the tests wait on
 * the device before they use a mapping. A mapped range must be gone before its buffer is unmapped.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <optional>

#include "core/fatal_error.hpp"
#include "gpu_test_helpers.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum::test {
namespace {

using gpu::BufferMapError;
namespace BufferUsage = gpu::BufferUsage;
using gpu::ErrorFilter;
using gpu::MapMode;

class BufferTest : public GpuTest {};

TEST(BufferUsageText, NamesFlagsInBitOrder) {
    struct Case {
        uint32_t usage;
        const char* text;
    };
    // The second case combines the flags in another order than the text lists them, so the order
    // must come from the bits. A bit without a name is printed in hex: 1 << 12 gives 0x1000.
    for (const Case& c : {Case{0, "NONE"},
                          Case{BufferUsage::STORAGE | BufferUsage::COPY_DST | BufferUsage::COPY_SRC,
                               "COPY_SRC | COPY_DST | STORAGE"},
                          Case{BufferUsage::MAP_READ | BufferUsage::QUERY_RESOLVE, "MAP_READ | QUERY_RESOLVE"},
                          Case{BufferUsage::UNIFORM | (1u << 12), "UNIFORM | 0x1000"}})
        EXPECT_EQ(gpu::usage_text(c.usage), c.text);
}

TEST_F(BufferTest, WriteCopyAndReadBackRoundTrip) {
    auto source = make_buffer(gpu.device, 64, BufferUsage::STORAGE | BufferUsage::COPY_SRC | BufferUsage::COPY_DST);
    // 16 words of 4 bytes fill the 64-byte buffer exactly, with the values 100 to 115.
    std::vector<uint32_t> words(16);
    std::iota(words.begin(), words.end(), 100u);
    write_words(gpu.queue, source, words);
    EXPECT_EQ(read_words(gpu.device, source), words);
}

TEST_F(BufferTest, NewBuffersAreZeroEvenWhenMemoryWasUsedBefore) {
    for (int round = 0; round < 3; ++round) {
        auto b = make_buffer(gpu.device, 1 << 16, BufferUsage::COPY_SRC | BufferUsage::COPY_DST);
        auto words = read_words(gpu.device, b);
        EXPECT_EQ(std::count(words.begin(), words.end(), 0u), static_cast<long>(words.size())) << "round " << round;
        // Dirties the memory just before the buffer goes at the end of the round. If the next
        // round gets the same memory, leftovers would show up as 0xdeadbeef.
        write_words(gpu.queue, b, std::vector<uint32_t>(words.size(), 0xdeadbeef));
        // Waits for the write to finish, so that the memory is really dirty and free for reuse in
        // the next round.
        gpu.device.poll(gpu::Maintain::wait());
    }
}

TEST_F(BufferTest, ClearBufferZeroesOnlyItsRange) {
    auto b = make_buffer(gpu.device, 32, BufferUsage::COPY_SRC | BufferUsage::COPY_DST);
    write_words(gpu.queue, b, std::vector<uint32_t>(8, 7u));
    auto encoder = gpu.device.create_command_encoder();
    // Offset 8 and size 16 are in bytes: they cover words 2 to 5 and leave two words untouched on
    // either side.
    encoder.clear_buffer(b, 8, 16);
    gpu.queue.submit(encoder.finish());
    EXPECT_EQ(read_words(gpu.device, b), (std::vector<uint32_t>{7, 7, 0, 0, 0, 0, 7, 7}));
}

TEST_F(BufferTest, QueueWritesLandBetweenTheSubmissionsAroundThem) {
    auto b = make_buffer(gpu.device, 16, BufferUsage::COPY_SRC | BufferUsage::COPY_DST);
    auto first = make_buffer(gpu.device, 16, BufferUsage::COPY_SRC | BufferUsage::COPY_DST);
    auto second = make_buffer(gpu.device, 16, BufferUsage::COPY_SRC | BufferUsage::COPY_DST);
    // Both rounds write to the same buffer b. If the queue applied both writes before the
    // submissions, the first target would hold 2 instead of 1. The pairs hold copies of the Buffer
    // handles, which still refer to the same GPU buffers.
    for (const auto& [value, target] : {std::pair{1u, first}, std::pair{2u, second}}) {
        write_words(gpu.queue, b, std::vector<uint32_t>(4, value));
        auto encoder = gpu.device.create_command_encoder();
        encoder.copy_buffer_to_buffer(b, 0, target, 0, 16);
        gpu.queue.submit(encoder.finish());
    }
    EXPECT_EQ(read_words(gpu.device, first), std::vector<uint32_t>(4, 1u));
    EXPECT_EQ(read_words(gpu.device, second), std::vector<uint32_t>(4, 2u));
}

TEST_F(BufferTest, MapWriteThenCopyCarriesTheBytes) {
    auto upload = make_buffer(gpu.device, 16, BufferUsage::MAP_WRITE | BufferUsage::COPY_SRC);
    bool ok = false;
    upload.map_async(MapMode::Write, [&](auto r) { ok = r.has_value(); });
    // The callback of an accepted request runs during this poll, so ok is only meaningful after
    // it.
    ASSERT_TRUE(gpu.device.poll(gpu::Maintain::wait()).has_value());
    ASSERT_TRUE(ok);
    {
        // The inner block ends the life of the range before unmap, which is fatal while a range is
        // alive. The unmap must in turn come before the submission, because a mapped buffer may
        // not be used by the queue.
        auto range = upload.get_mapped_range();
        ASSERT_TRUE(range.has_value());
        const uint32_t words[4] = {9, 8, 7, 6};
        std::memcpy(range->bytes().data(), words, 16);
    }
    upload.unmap();
    auto target = make_buffer(gpu.device, 16, BufferUsage::COPY_SRC | BufferUsage::COPY_DST);
    auto encoder = gpu.device.create_command_encoder();
    encoder.copy_buffer_to_buffer(upload, 0, target, 0, 16);
    gpu.queue.submit(encoder.finish());
    EXPECT_EQ(read_words(gpu.device, target), (std::vector<uint32_t>{9, 8, 7, 6}));
}

// One refused request: the usage of the buffer, the arguments of the map call and the error it
// must give. The name only labels a failure.
struct MapCase {
    const char* name;
    uint32_t usage;
    MapMode mode;
    uint64_t offset;
    uint64_t size;
    BufferMapError expected;
};

TEST_F(BufferTest, RefusedMapRequestsCompleteAtOnceWithTheirError) {
    const MapCase cases[] = {
        {"read without MAP_READ", BufferUsage::MAP_WRITE | BufferUsage::COPY_SRC, MapMode::Read, 0, 0,
         BufferMapError::MissingUsage},
        {"write without MAP_WRITE", BufferUsage::MAP_READ | BufferUsage::COPY_DST, MapMode::Write, 0, 0,
         BufferMapError::MissingUsage},
        {"offset not a multiple of 8", BufferUsage::MAP_READ | BufferUsage::COPY_DST, MapMode::Read, 4, 8,
         BufferMapError::Misaligned},
        {"range past the end", BufferUsage::MAP_READ | BufferUsage::COPY_DST, MapMode::Read, 8, 64,
         BufferMapError::OutOfRange},
    };
    for (const auto& c : cases) {
        auto b = make_buffer(gpu.device, 32, c.usage);
        std::optional<BufferMapError> got;
        b.map_async(c.mode, c.offset, c.size, [&](auto r) {
            if (!r) got = r.error();
        });
        // There is no poll before this check: a refusal has to reach the callback before map_async
        // returns.
        ASSERT_TRUE(got.has_value()) << c.name;
        EXPECT_EQ(*got, c.expected) << c.name;
    }
}

TEST_F(BufferTest, MappingAMappedOrPendingBufferFails) {
    auto b = make_buffer(gpu.device, 32, BufferUsage::MAP_READ | BufferUsage::COPY_DST);
    int successes = 0;
    std::optional<BufferMapError> second;
    b.map_async(MapMode::Read, [&](auto r) { successes += r.has_value(); });
    b.map_async(MapMode::Read, [&](auto r) {
        if (!r) second = r.error();
    });
    // The second request is turned down while the first one waits, without cancelling it: after
    // the poll the first still succeeds, and successes is exactly 1.
    EXPECT_EQ(second, BufferMapError::MapAlreadyPending);
    ASSERT_TRUE(gpu.device.poll(gpu::Maintain::wait()).has_value());
    EXPECT_EQ(successes, 1);
    EXPECT_TRUE(b.is_mapped());
    std::optional<BufferMapError> third;
    b.map_async(MapMode::Read, [&](auto r) {
        if (!r) third = r.error();
    });
    EXPECT_EQ(third, BufferMapError::AlreadyMapped);
    b.unmap();
    EXPECT_FALSE(b.is_mapped());
}

TEST_F(BufferTest, UnmapBeforeCompletionAbortsTheMap) {
    auto b = make_buffer(gpu.device, 32, BufferUsage::MAP_READ | BufferUsage::COPY_DST);
    std::optional<BufferMapError> got;
    b.map_async(MapMode::Read, [&](auto r) {
        if (!r) got = r.error();
    });
    // The unmap itself delivers the abort to the callback, before the device is polled.
    b.unmap();
    EXPECT_EQ(got, BufferMapError::Aborted);
    // A late completion of the cancelled request must not leave the buffer mapped.
    gpu.device.poll(gpu::Maintain::wait());
    EXPECT_FALSE(b.is_mapped());
}

TEST_F(BufferTest, MappedRangesAreCheckedAndUnmapWithALiveRangeIsFatal) {
    auto b = make_buffer(gpu.device, 32, BufferUsage::MAP_READ | BufferUsage::COPY_DST);
    EXPECT_EQ(b.get_mapped_range().error(), gpu::MappedRangeError::NotMapped);
    // Maps bytes 8 to 24 only. Offsets given to get_mapped_range count from the start of the
    // buffer, not of the mapping: (0, 8) lies before it and (16, 16) ends at 32, past it, though
    // both fit in the buffer.
    b.map_async(MapMode::Read, 8, 16, [](auto) {});
    gpu.device.poll(gpu::Maintain::wait());
    EXPECT_EQ(b.get_mapped_range(0, 8).error(), gpu::MappedRangeError::OutOfRange);
    EXPECT_EQ(b.get_mapped_range(16, 16).error(), gpu::MappedRangeError::OutOfRange);
    {
        auto range = b.get_mapped_range(8, 16);
        ASSERT_TRUE(range.has_value());
        EXPECT_EQ(range->bytes().size(), 16u);
        // The refused unmap leaves the mapping in place, so the same call succeeds once the range
        // has gone out of scope.
        EXPECT_THROW(b.unmap(), FatalError);
    }
    EXPECT_NO_THROW(b.unmap());
}

TEST_F(BufferTest, UsedWhileMappedRefusesTheSubmission) {
    auto b = make_buffer(gpu.device, 16, BufferUsage::MAP_READ | BufferUsage::COPY_DST);
    auto src = make_buffer(gpu.device, 16, BufferUsage::COPY_SRC | BufferUsage::COPY_DST);
    b.map_async(MapMode::Read, [](auto) {});
    gpu.device.poll(gpu::Maintain::wait());
    auto encoder = gpu.device.create_command_encoder();
    encoder.copy_buffer_to_buffer(src, 0, b, 0, 16);
    auto commands = encoder.finish();
    // Pushed after finish, so the scope sees only the error of the submission: recording a copy
    // into a mapped buffer is allowed, and the mapping is checked when the commands are submitted.
    gpu.device.push_error_scope(ErrorFilter::Validation);
    gpu.queue.submit(commands);
    auto error = gpu.device.pop_error_scope();
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->message.find("mapped"), std::string::npos) << error->message;
}

}  // namespace
}  // namespace kestrum::test
