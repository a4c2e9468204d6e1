// Timeline waits and signals queued for a queue's next submission. The software driver
// never completes a wait submitted ahead of its signal on the same queue, so every wait
// here is released from the host.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "gpu/bounded_wait.hpp"
#include "gpu/vulkan/queue_wait_signal.hpp"
#include "gpu_test_helpers.hpp"
#include "native_test_helpers.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;

class QueueWaitSignalTest : public GpuTest {
protected:
    // Long enough for an empty submission to finish many times over on the software driver.
    bool finishes_soon() const { return gpu::wait_within(gpu.device, 300ms) == gpu::BoundedWait::Done; }
    bool all_finished() const { return gpu.device.poll(gpu::Maintain::wait()).has_value(); }
};

TEST_F(QueueWaitSignalTest, EmptySubmissionWaitsUntilTheHostSignals) {
    TestTimeline s(gpu.device);
    gpu::add_wait_semaphore(gpu.queue, s.handle(), 1);
    gpu.queue.submit({});
    auto polled = gpu.device.poll();
    ASSERT_TRUE(polled.has_value());
    EXPECT_FALSE(polled->queue_empty);
    EXPECT_FALSE(finishes_soon()) << "the submission must wait for the semaphore";
    s.signal_from_host(1);
    EXPECT_TRUE(finishes_soon());
}

TEST_F(QueueWaitSignalTest, SignalEntrySetsTheValueWhenTheSubmissionIsDone) {
    TestTimeline s(gpu.device);
    gpu::add_signal_semaphore(gpu.queue, s.handle(), 5);
    EXPECT_EQ(s.value(), 0u) << "nothing signals before a submission";
    gpu.queue.submit({});
    ASSERT_TRUE(all_finished());
    ASSERT_TRUE(s.reaches(5));
    EXPECT_EQ(s.value(), 5u);
    // The list was emptied: a later submission signals nothing more.
    s.signal_from_host(6);
    gpu.queue.submit({});
    ASSERT_TRUE(all_finished());
    EXPECT_EQ(s.value(), 6u);
}

TEST_F(QueueWaitSignalTest, TwoWaitsBothHoldTheSubmission) {
    TestTimeline first(gpu.device);
    TestTimeline second(gpu.device);
    gpu::add_wait_semaphore(gpu.queue, first.handle(), 1);
    gpu::add_wait_semaphore(gpu.queue, second.handle(), 3);
    gpu.queue.submit({});
    second.signal_from_host(3);
    EXPECT_FALSE(finishes_soon()) << "the first wait still holds it";
    first.signal_from_host(1);
    EXPECT_TRUE(finishes_soon());
}

TEST_F(QueueWaitSignalTest, SignalsFollowTheCommandsOfTheirSubmission) {
    // Waiting on the signal and then reading shows the copy finished before the signal.
    TestTimeline s(gpu.device);
    auto from = make_buffer(gpu.device, 16, gpu::BufferUsage::COPY_SRC | gpu::BufferUsage::COPY_DST);
    auto to = make_buffer(gpu.device, 16, gpu::BufferUsage::COPY_SRC | gpu::BufferUsage::COPY_DST);
    write_words(gpu.queue, from, {7, 8, 9, 10});
    auto encoder = gpu.device.create_command_encoder();
    encoder.copy_buffer_to_buffer(from, 0, to, 0, 16);
    gpu::add_signal_semaphore(gpu.queue, s.handle(), 2);
    gpu.queue.submit(encoder.finish());
    ASSERT_TRUE(all_finished());
    EXPECT_TRUE(s.reaches(2));
    EXPECT_EQ(read_words(gpu.device, to), (std::vector<uint32_t>{7, 8, 9, 10}));
}

TEST_F(QueueWaitSignalTest, InternalSubmissionsTakeTheEntries) {
    // Queued writes flushed for a work-done callback are the next submission.
    TestTimeline s(gpu.device);
    auto buffer = make_buffer(gpu.device, 16, gpu::BufferUsage::COPY_DST);
    write_words(gpu.queue, buffer, {1, 2, 3, 4});
    gpu::add_signal_semaphore(gpu.queue, s.handle(), 9);
    bool done = false;
    gpu.queue.on_submitted_work_done([&] { done = true; });
    ASSERT_TRUE(all_finished());
    EXPECT_TRUE(done);
    EXPECT_TRUE(s.reaches(9));
}

TEST_F(QueueWaitSignalTest, EntriesAddedAfterASubmissionGoToTheNextOne) {
    TestTimeline held(gpu.device);
    TestTimeline first_done(gpu.device);
    TestTimeline late(gpu.device);
    gpu::add_wait_semaphore(gpu.queue, held.handle(), 1);
    gpu::add_signal_semaphore(gpu.queue, first_done.handle(), 1);
    gpu.queue.submit({});
    std::thread other([&] { gpu::add_wait_semaphore(gpu.queue, late.handle(), 1); });
    other.join();
    gpu.queue.submit({});

    held.signal_from_host(1);
    EXPECT_EQ(gpu::wait_for_timeline(gpu::vulkan_device(gpu.device), first_done.handle(), 1, 2'000'000'000ull),
              VK_SUCCESS)
        << "the first submission must not wait for the entry added after it";
    EXPECT_FALSE(finishes_soon()) << "the second submission waits for the late entry";
    late.signal_from_host(1);
    EXPECT_TRUE(finishes_soon());
}

}  // namespace
}  // namespace kestrum::test
