/*
 * Checks where device errors end up. An error goes to the innermost open scope whose filter
 * matches it, on the thread that caused it, and to the uncaptured-error callback if there is none.
 * Scopes form a stack, so pops return results in the reverse order of the pushes. The last test
 * covers device loss, which is reported through the loss callback, pending maps and poll.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/fatal_error.hpp"
#include "gpu_test_helpers.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum::test {
namespace {

namespace BufferUsage = gpu::BufferUsage;
using gpu::ErrorFilter;

class ErrorScopeTest : public GpuTest {};

TEST_F(ErrorScopeTest, OutOfMemoryScopeCatchesABufferAboveTheLimit) {
    // Goes just past the limit, and by 4 so that the size keeps its word alignment if the limit
    // has it.
    const uint64_t too_big = gpu.device.limits().max_buffer_size + 4;
    gpu.device.push_error_scope(ErrorFilter::OutOfMemory);
    auto b = make_buffer(gpu.device, too_big, BufferUsage::STORAGE, "huge");
    auto error = gpu.device.pop_error_scope();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->type, ErrorFilter::OutOfMemory);
    EXPECT_NE(error->message.find("Out of memory"), std::string::npos) << error->message;
    EXPECT_NE(error->message.find("huge"), std::string::npos) << error->message;
    EXPECT_FALSE(b.valid());
}

TEST_F(ErrorScopeTest, ErrorsGoToTheInnermostScopeOfTheirFilterOnly) {
    std::vector<std::string> uncaptured;
    gpu.device.on_uncaptured_error([&](const gpu::Error& e) { uncaptured.push_back(e.message); });
    gpu.device.push_error_scope(ErrorFilter::OutOfMemory);
    // The validation scope is the inner one, so the oversized buffer's error has to pass through
    // it to reach the outer scope.
    gpu.device.push_error_scope(ErrorFilter::Validation);
    make_buffer(gpu.device, gpu.device.limits().max_buffer_size + 4, BufferUsage::STORAGE, "too big");
    make_buffer(gpu.device, 16, BufferUsage::MAP_READ | BufferUsage::STORAGE, "bad usage");
    make_buffer(gpu.device, 16, 0, "no usage");
    // Two validation errors were raised, but the scope returns only the earlier, "bad usage".
    auto validation = gpu.device.pop_error_scope();
    auto memory = gpu.device.pop_error_scope();
    ASSERT_TRUE(validation && memory);
    EXPECT_NE(validation->message.find("bad usage"), std::string::npos) << "the first error is kept";
    EXPECT_NE(memory->message.find("too big"), std::string::npos);
    EXPECT_TRUE(uncaptured.empty());
    // Both scopes are gone by now, so this error is the first to reach the callback.
    make_buffer(gpu.device, 16, 0, "outside");
    ASSERT_EQ(uncaptured.size(), 1u);
    EXPECT_NE(uncaptured[0].find("outside"), std::string::npos);
}

TEST_F(ErrorScopeTest, AScopeWithoutErrorsPopsEmpty) {
    gpu.device.push_error_scope(ErrorFilter::Validation);
    make_buffer(gpu.device, 16, BufferUsage::STORAGE);
    EXPECT_FALSE(gpu.device.pop_error_scope().has_value());
}

TEST_F(ErrorScopeTest, ScopesBelongToTheThreadThatPushedThem) {
    std::vector<std::string> uncaptured;
    // The callback can run on the thread that caused the error, so the vector needs a lock.
    std::mutex m;
    gpu.device.on_uncaptured_error([&](const gpu::Error& e) {
        std::lock_guard lock(m);
        uncaptured.push_back(e.message);
    });
    gpu.device.push_error_scope(ErrorFilter::Validation);
    std::thread other([&] {
        gpu.device.push_error_scope(ErrorFilter::Validation);
        make_buffer(gpu.device, 16, 0, "other thread");
        auto e = gpu.device.pop_error_scope();
        EXPECT_TRUE(e && e->message.find("other thread") != std::string::npos);
        // The main thread's validation scope is still open here, yet it must not catch this error.
        make_buffer(gpu.device, 16, 0, "other thread unscoped");
    });
    // Joining first makes all of the other thread's errors visible to the checks below.
    other.join();
    EXPECT_FALSE(gpu.device.pop_error_scope().has_value());
    ASSERT_EQ(uncaptured.size(), 1u);
    EXPECT_NE(uncaptured[0].find("unscoped"), std::string::npos);
}

TEST_F(ErrorScopeTest, PoppingWithNoScopeIsFatal) { EXPECT_THROW(gpu.device.pop_error_scope(), FatalError); }

TEST_F(ErrorScopeTest, DestroyedDeviceReportsLossAndFailsPendingMaps) {
    std::optional<gpu::DeviceLostReason> reason;
    gpu.device.set_device_lost_callback([&](gpu::DeviceLostReason r, const std::string&) { reason = r; });
    auto b = make_buffer(gpu.device, 16, BufferUsage::MAP_READ | BufferUsage::COPY_DST);
    std::optional<gpu::BufferMapError> map_error;
    // No poll happens before destroy(), so the map is still pending and its callback must be given
    // the error.
    b.map_async(gpu::MapMode::Read, [&](auto r) {
        if (!r) map_error = r.error();
    });
    gpu.device.destroy();
    EXPECT_TRUE(gpu.device.is_lost());
    EXPECT_EQ(reason, gpu::DeviceLostReason::Destroyed);
    EXPECT_EQ(map_error, gpu::BufferMapError::DeviceLost);
    EXPECT_EQ(gpu.device.poll(gpu::Maintain::wait()).error(), gpu::PollError::DeviceLost);
    // Work after the loss is dropped without a crash.
    auto encoder = gpu.device.create_command_encoder();
    gpu.queue.submit(encoder.finish());
}

}  // namespace
}  // namespace kestrum::test
