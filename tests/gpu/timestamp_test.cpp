/*
 * Runs timestamp queries from writing to read-back: the encoder and compute passes write them, a
 * resolve turns them into 64-bit ticks in a buffer, and the test reads that buffer. Tests that
 * look at values share the fixture's resolve helper, which submits its own commands and so must
 * come after the submit that writes the queries. Misuse is caught by a validation error scope
 * pushed before the wrong call and popped after it. The feature test opens its own device with
 * timestamps off, so it stays outside the fixture.
 */
#include <gtest/gtest.h>

#include "gpu_test_helpers.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum::test {
namespace {

namespace BufferUsage = gpu::BufferUsage;

class TimestampTest : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        // A device that could not be made has failed the test already; nothing here may use it.
        if (IsSkipped() || HasFatalFailure()) return;
        if (!gpu.device.features().contains(gpu::Feature::TimestampQuery)) GTEST_SKIP() << "no timestamp queries";
    }

    // Each query takes 8 bytes, read back as two 32-bit words: 6 queries give 48 bytes or 12
    // words, which the memcpy joins into 6 numbers.
    std::vector<uint64_t> resolve(const gpu::QuerySet& queries, uint32_t count) {
        auto resolved = make_buffer(gpu.device, 8 * count, BufferUsage::QUERY_RESOLVE | BufferUsage::COPY_SRC);
        auto encoder = gpu.device.create_command_encoder();
        encoder.resolve_query_set(queries, 0, count, resolved, 0);
        gpu.queue.submit(encoder.finish());
        auto words = read_words(gpu.device, resolved);
        std::vector<uint64_t> out(count);
        std::memcpy(out.data(), words.data(), 8 * count);
        return out;
    }
};

TEST_F(TimestampTest, PassTimestampsIncreaseAcrossPassesAndWork) {
    auto queries = gpu.device.create_query_set({"passes", gpu::QueryType::Timestamp, 6});
    const uint64_t size = 8u << 20;
    auto a = make_buffer(gpu.device, size, BufferUsage::COPY_SRC | BufferUsage::COPY_DST);
    auto b = make_buffer(gpu.device, size, BufferUsage::COPY_SRC | BufferUsage::COPY_DST);
    auto encoder = gpu.device.create_command_encoder();
    encoder.write_timestamp(queries, 0);
    // The pass is empty; its begin goes to query 1 and its end to query 2.
    encoder.begin_compute_pass({"first", gpu::PassTimestampWrites{queries, 1u, 2u}}).end();
    encoder.copy_buffer_to_buffer(a, 0, b, 0, size);
    encoder.begin_compute_pass({"second", gpu::PassTimestampWrites{queries, 3u, 4u}}).end();
    encoder.write_timestamp(queries, 5);
    gpu.queue.submit(encoder.finish());
    auto t = resolve(queries, 6);
    // Equal neighbours are allowed, since two close timestamps can fall on the same tick. Only the
    // 8 MiB copy must show a strict increase.
    for (size_t i = 1; i < t.size(); ++i) EXPECT_LE(t[i - 1], t[i]) << "query " << i;
    EXPECT_LT(t[2], t[3]) << "the copy between the passes takes time";
    EXPECT_GT(gpu.queue.get_timestamp_period(), 0.0f);
}

TEST_F(TimestampTest, UnwrittenQueriesResolveToZero) {
    auto queries = gpu.device.create_query_set({"sparse", gpu::QueryType::Timestamp, 4});
    auto encoder = gpu.device.create_command_encoder();
    encoder.write_timestamp(queries, 1);
    gpu.queue.submit(encoder.finish());
    auto t = resolve(queries, 4);
    EXPECT_EQ(t[0], 0u);
    EXPECT_NE(t[1], 0u);
    EXPECT_EQ(t[2], 0u);
    EXPECT_EQ(t[3], 0u);
}

TEST_F(TimestampTest, ResolveChecksAlignmentAndRange) {
    auto queries = gpu.device.create_query_set({"q", gpu::QueryType::Timestamp, 2});
    auto resolved = make_buffer(gpu.device, 512, BufferUsage::QUERY_RESOLVE | BufferUsage::COPY_SRC);
    // In turn: 3 queries from a set of 2, an offset of 8 that is not a multiple of 256, and an
    // aligned offset of 512 that leaves no room in the 512-byte buffer.
    for (auto [first, count, offset] : {std::tuple{0u, 3u, 0ull}, std::tuple{0u, 2u, 8ull}, std::tuple{0u, 2u, 512ull}}) {
        gpu.device.push_error_scope(gpu::ErrorFilter::Validation);
        auto encoder = gpu.device.create_command_encoder();
        encoder.resolve_query_set(queries, first, count, resolved, offset);
        // Encoding errors are reported at finish, so it has to run inside the scope although
        // nothing is submitted.
        encoder.finish();
        EXPECT_TRUE(gpu.device.pop_error_scope().has_value()) << count << " at " << offset;
    }
}

TEST(TimestampFeature, QuerySetsNeedTheTimestampFeature) {
    auto opened = open_test_device({.timestamps = false});
    if (!opened && opened.error().no_vulkan_device) KESTRUM_MISSING_GPU(opened.error().message);
    ASSERT_TRUE(opened);
    opened->device.push_error_scope(gpu::ErrorFilter::Validation);
    auto q = opened->device.create_query_set({"q", gpu::QueryType::Timestamp, 2});
    EXPECT_TRUE(opened->device.pop_error_scope().has_value());
    EXPECT_FALSE(q.valid());
}

}  // namespace
}  // namespace kestrum::test
