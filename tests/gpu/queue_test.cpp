/*
 * Covers submission, completion and release of GPU work on a queue, along with the validation of
 * copies. Commands are recorded in an encoder, finished and submitted for an index; polling for
 * that index or for everything waits for the work and runs its callbacks. Expected errors are
 * caught by a validation scope pushed before the call that raises them and popped after it. Tests
 * that need particular options, several devices or an early teardown open devices of their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "gpu_test_helpers.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum::test {
namespace {

namespace BufferUsage = gpu::BufferUsage;

class QueueTest : public GpuTest {};

// Copies the whole source, so the destination must be at least as large. The returned index can be
// passed to Maintain::wait_for.
gpu::SubmissionIndex submit_copy(const TestGpu& gpu, const gpu::Buffer& from, const gpu::Buffer& to) {
    auto encoder = gpu.device.create_command_encoder();
    encoder.copy_buffer_to_buffer(from, 0, to, 0, from.size());
    return gpu.queue.submit(encoder.finish());
}

TEST_F(QueueTest, PollWaitsForTheGivenSubmission) {
    // 16 MiB, so that each copy gives the GPU real work.
    const uint64_t size = 16u << 20;
    auto a = make_buffer(gpu.device, size, BufferUsage::COPY_SRC | BufferUsage::COPY_DST);
    auto b = make_buffer(gpu.device, size, BufferUsage::COPY_SRC | BufferUsage::COPY_DST);
    const auto first = submit_copy(gpu, a, b);
    bool first_done = false;
    // Registered between the two submissions, so it belongs to the first and must not have to wait
    // for the second.
    gpu.queue.on_submitted_work_done([&] { first_done = true; });
    const auto second = submit_copy(gpu, b, a);
    EXPECT_GT(second, first);
    bool all_done = false;
    gpu.queue.on_submitted_work_done([&] { all_done = true; });

    // The second copy may or may not be finished after this, so all_done is not checked until the
    // full wait below.
    auto status = gpu.device.poll(gpu::Maintain::wait_for(first));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(first_done) << "the callback of the awaited submission runs inside the poll";
    status = gpu.device.poll(gpu::Maintain::wait());
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(all_done);
    EXPECT_TRUE(status->queue_empty);
}

TEST_F(QueueTest, PollWithoutWaitingDoesNotBlockOrRunUnfinishedCallbacks) {
    // Nothing has been submitted on this fresh device, so the queue is empty at once.
    auto status = gpu.device.poll();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->queue_empty);
    bool done = false;
    gpu.queue.on_submitted_work_done([&] { done = true; });
    gpu.device.poll(gpu::Maintain::wait());
    EXPECT_TRUE(done);
}

// Work nobody polled for is still in flight when the device goes: its fence must go with
// it (the sanitizer build's leak check sees one that does not).
TEST_F(QueueTest, ADeviceDroppedWithWorkInFlightReleasesIt) {
    // Uses a device of its own, because the fixture's would outlive the test body. Locals are
    // destroyed in reverse order, so both buffer handles go before the device, while the copies
    // may still be running.
    auto dropped = open_test_device();
    ASSERT_TRUE(dropped.has_value()) << dropped.error().message;
    auto a = make_buffer(dropped->device, 1u << 20, BufferUsage::COPY_SRC | BufferUsage::COPY_DST);
    auto b = make_buffer(dropped->device, 1u << 20, BufferUsage::COPY_SRC | BufferUsage::COPY_DST);
    EXPECT_GT(submit_copy(*dropped, a, b), 0u);
    EXPECT_GT(submit_copy(*dropped, b, a), 0u);
}

// A caller that submits and never polls: each submit releases what the submissions that
// have finished by then held, here two buffers whose handles are gone.
TEST_F(QueueTest, SubmittingReleasesFinishedWorkWithoutAPoll) {
    // Sums allocations by label, so other memory held by the device does not count.
    const auto held_bytes = [&] {
        const auto report = gpu.device.generate_allocator_report();
        std::uint64_t bytes = 0;
        for (const auto& e : report->allocations)
            if (e.name == "retire probe") bytes += e.size;
        return bytes;
    };
    {
        auto a = make_buffer(gpu.device, 1u << 20, BufferUsage::COPY_SRC | BufferUsage::COPY_DST, "retire probe");
        auto b = make_buffer(gpu.device, 1u << 20, BufferUsage::COPY_SRC | BufferUsage::COPY_DST, "retire probe");
        // The handles go at the end of this block, which leaves the submission as the only holder
        // of the two buffers.
        submit_copy(gpu, a, b);
    }
    bool released = false;
    // The empty submissions give the queue its chance to release finished work. With 2 ms between
    // tries, the test gives up after at least 2 seconds.
    for (int i = 0; i < 1000 && !released; ++i) {
        gpu.queue.submit(gpu.device.create_command_encoder().finish());
        released = held_bytes() == 0;
        if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(released) << "finished work still holds " << held_bytes() << " bytes";
}

TEST_F(QueueTest, TwoThreadsSubmitToOneQueue) {
    constexpr int rounds = 40;
    constexpr uint32_t words = 256;
    // One half for each thread: thread 0 writes from byte 0, thread 1 from byte 1 * 256 * 4 =
    // 1024, so their copies do not overlap.
    auto target = make_buffer(gpu.device, 2 * words * 4, BufferUsage::COPY_SRC | BufferUsage::COPY_DST);
    std::atomic<bool> ordered{true};
    auto worker = [&](uint32_t thread) {
        auto staging = make_buffer(gpu.device, words * 4, BufferUsage::COPY_SRC | BufferUsage::COPY_DST);
        gpu::SubmissionIndex last = 0;
        for (int r = 0; r < rounds; ++r) {
            // The value names both thread and round. After the last round, 39, the halves must
            // hold 39 and 1039; any other value means a write or copy was lost or ran out of
            // order.
            write_words(gpu.queue, staging, std::vector<uint32_t>(words, thread * 1000 + r));
            auto encoder = gpu.device.create_command_encoder();
            encoder.copy_buffer_to_buffer(staging, 0, target, thread * words * 4, words * 4);
            const auto index = gpu.queue.submit(encoder.finish());
            // Indices must rise strictly within a thread. Gaps are fine, since the other thread
            // takes indices in between.
            if (index <= last) ordered = false;
            last = index;
            // Waits in rounds 0, 8, 16, 24 and 32, so that polls on one thread mix with
            // submissions on the other.
            if (r % 8 == 0) gpu.device.poll(gpu::Maintain::wait_for(index));
        }
    };
    std::thread t0(worker, 0), t1(worker, 1);
    t0.join();
    t1.join();
    EXPECT_TRUE(ordered);
    auto result = read_words(gpu.device, target);
    for (uint32_t i = 0; i < words; ++i) {
        ASSERT_EQ(result[i], uint32_t{rounds - 1}) << i;
        ASSERT_EQ(result[words + i], uint32_t{1000 + rounds - 1}) << i;
    }
}

TEST_F(QueueTest, AnInvalidCommandBufferRefusesTheWholeSubmission) {
    auto a = make_buffer(gpu.device, 16, BufferUsage::COPY_SRC | BufferUsage::COPY_DST);
    auto b = make_buffer(gpu.device, 16, BufferUsage::COPY_SRC | BufferUsage::COPY_DST);
    // Non-zero data, so that a copy into the zeroed buffer b would show.
    write_words(gpu.queue, a, {1, 2, 3, 4});
    auto good = gpu.device.create_command_encoder();
    good.copy_buffer_to_buffer(a, 0, b, 0, 16);
    auto bad = gpu.device.create_command_encoder({"bad"});
    bad.copy_buffer_to_buffer(a, 0, b, 0, 32);  // past the end

    // The faulty copy was recorded before this scope was opened, so catching the error here shows
    // that it is raised by finish and not by the copy call.
    gpu.device.push_error_scope(gpu::ErrorFilter::Validation);
    auto good_commands = good.finish();
    auto bad_commands = bad.finish();
    auto finish_error = gpu.device.pop_error_scope();
    ASSERT_TRUE(finish_error.has_value());
    EXPECT_NE(finish_error->message.find("past the end"), std::string::npos) << finish_error->message;

    gpu.device.push_error_scope(gpu::ErrorFilter::Validation);
    // The valid commands come first. If the queue checked and ran the buffers one at a time, b
    // would be filled before the bad one was refused.
    gpu.queue.submit({good_commands, bad_commands});
    EXPECT_TRUE(gpu.device.pop_error_scope().has_value());
    EXPECT_EQ(read_words(gpu.device, b), (std::vector<uint32_t>{0, 0, 0, 0}));
}

// One copy between two 48-byte buffers, with offsets and size in bytes.
struct CopyCase {
    const char* name;
    uint64_t src_offset, dst_offset, size;
    uint32_t src_usage, dst_usage;
};

TEST_F(QueueTest, BadCopiesAreValidationErrors) {
    const uint32_t rw = BufferUsage::COPY_SRC | BufferUsage::COPY_DST;
    // Each case breaks a single rule. Sizes and offsets must be multiples of 4, and the range must
    // fit: 24 + 32 = 56 and 40 + 16 = 56 both exceed 48.
    const CopyCase cases[] = {
        {"unaligned size", 0, 0, 6, rw, rw},
        {"unaligned offset", 2, 0, 4, rw, rw},
        {"source too short", 24, 0, 32, rw, rw},
        {"destination too short", 0, 40, 16, rw, rw},
        {"source lacks COPY_SRC", 0, 0, 16, BufferUsage::COPY_DST, rw},
        {"destination lacks COPY_DST", 0, 0, 16, rw, BufferUsage::COPY_SRC},
    };
    for (const auto& c : cases) {
        auto a = make_buffer(gpu.device, 48, c.src_usage);
        auto b = make_buffer(gpu.device, 48, c.dst_usage);
        gpu.device.push_error_scope(gpu::ErrorFilter::Validation);
        auto encoder = gpu.device.create_command_encoder();
        encoder.copy_buffer_to_buffer(a, c.src_offset, b, c.dst_offset, c.size);
        // Has to happen inside the scope, because recording errors surface when the encoder is
        // finished.
        encoder.finish();
        EXPECT_TRUE(gpu.device.pop_error_scope().has_value()) << c.name;
    }
}

TEST(QueueDevices, SeveralDevicesOnOneAdapterWorkApart) {
    auto first = open_test_device({.label = "first"});
    // There is no fixture here to deal with a machine that has no Vulkan device, so the test does
    // it itself. Any other failure to open reaches the assertion below.
    if (!first && first.error().no_vulkan_device) KESTRUM_MISSING_GPU(first.error().message);
    auto second = open_test_device({.label = "second"});
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->device == second->device);
    auto a = make_buffer(first->device, 16, BufferUsage::COPY_SRC | BufferUsage::COPY_DST);
    auto b = make_buffer(second->device, 16, BufferUsage::COPY_SRC | BufferUsage::COPY_DST);
    write_words(first->queue, a, {1, 1, 1, 1});
    write_words(second->queue, b, {2, 2, 2, 2});
    // Reading back different values shows that neither device's write reached the other's buffer.
    EXPECT_EQ(read_words(first->device, a), std::vector<uint32_t>(4, 1u));
    EXPECT_EQ(read_words(second->device, b), std::vector<uint32_t>(4, 2u));
    // A buffer of one device cannot be used on the other.
    first->device.push_error_scope(gpu::ErrorFilter::Validation);
    // The temporary vector lives until the end of the full statement, so the span stays valid
    // during the call.
    first->queue.write_buffer(b, 0, std::span<const uint32_t>(std::vector<uint32_t>{3, 3, 3, 3}));
    EXPECT_TRUE(first->device.pop_error_scope().has_value());
}

// The memory hint decides how much staging memory of finished writes a device keeps: a burst
// of writes leaves its chunks ready for the next burst with performance, one chunk with memory
// usage. Each 3 MiB write fills a 4 MiB staging chunk of its own.
TEST(QueueMemoryHint, FinishedWritesKeepTheStagingTheHintAllows) {
    struct Case {
        gpu::MemoryHint hint;
        std::size_t kept;
    };
    // Two 3 MiB writes cannot share a 4 MiB chunk, so six writes take six chunks, 24 MiB in all.
    // The performance hint keeps all six, the memory hint one.
    const Case cases[] = {{gpu::MemoryHint::Performance, 6}, {gpu::MemoryHint::MemoryUsage, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hint == gpu::MemoryHint::Performance ? "performance" : "memory usage");
        auto opened = open_test_device({.label = "hint", .memory_hint = c.hint});
        ASSERT_TRUE(opened.has_value()) << opened.error().message;
        const TestGpu& device = *opened;
        auto target = make_buffer(device.device, 3u << 20, BufferUsage::COPY_DST);
        const std::vector<std::byte> block(3u << 20, std::byte{7});
        for (int i = 0; i < 6; ++i) device.queue.write_buffer(target, 0, std::span<const std::byte>(block));
        // Queued writes go out with the next submission, so an empty one is enough to send them.
        // The wait that follows finishes them, and only then is the number of chunks kept settled.
        device.queue.submit(device.device.create_command_encoder().finish());
        ASSERT_TRUE(device.device.poll(gpu::Maintain::wait()));
        const auto report = device.device.generate_allocator_report();
        ASSERT_TRUE(report);
        // Staging chunks are recognized by their label in the allocator report, which leaves out
        // the target buffer.
        const auto chunks = std::count_if(report->allocations.begin(), report->allocations.end(),
                                          [](const gpu::AllocationReportEntry& e) {
                                              return e.name == "queue write staging";
                                          });
        EXPECT_EQ(static_cast<std::size_t>(chunks), c.kept);
    }
}

}  // namespace
}  // namespace kestrum::test
