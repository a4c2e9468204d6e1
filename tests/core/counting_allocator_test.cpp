/*
 * Checks the byte counters behind the program's operator new and the counting functions called
 * directly. The tests read the bytes in use, allocate, and compare the change, so they depend on
 * nothing else allocating in between. The peak is shared by the whole process and outlives each
 * test, which is why most checks on it are lower bounds.
 */
#include "core/counting_allocator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kestrum {
namespace {

// Keeps the compiler from eliding an allocation whose result looks unused.
void escape(void* p) { asm volatile("" : : "g"(p) : "memory"); }

// Other threads of the test program may allocate; these tests run on one thread
// with no background work, so the counters move only by what the test does.

TEST(CountingAllocator, OperatorNewIsCountedInThisProgram) {
    const auto before = bytes_in_use();
    auto* block = new char[100000];
    escape(block);
    // The exact match means the requested size is counted, without any allocator overhead.
    EXPECT_EQ(bytes_in_use(), before + 100000);
    delete[] block;
    EXPECT_EQ(bytes_in_use(), before);
}

TEST(CountingAllocator, ContainersThreadsAndOverAlignedNewAreCounted) {
    const auto before = bytes_in_use();
    {
        std::vector<double> values(1000);
        escape(values.data());
        EXPECT_GE(bytes_in_use(), before + 8000);
        struct alignas(64) Wide {
            char bytes[64];
        };
        // An alignment of 64 is above the default for new, so this goes through the aligned form
        // of operator new and its matching delete.
        auto wide = std::make_unique<Wide>();
        escape(wide.get());
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide.get()) % 64, 0u);
        std::string text(500, 'x');
        // Joined at once, so the thread's memory has been released before the final comparison.
        std::thread([] { std::vector<int> inner(100); escape(inner.data()); }).join();
    }
    EXPECT_EQ(bytes_in_use(), before);
}

TEST(CountingAllocator, ReleaseRestoresInUseAndPeakKeepsHighWater) {
    const auto before = bytes_in_use();
    void* block = counting_alloc(1 << 20, 8);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(bytes_in_use(), before + (1 << 20));
    EXPECT_GE(peak_bytes(), before + (1 << 20));
    counting_dealloc(block, 1 << 20, 8);
    EXPECT_EQ(bytes_in_use(), before);
    EXPECT_GE(peak_bytes(), before + (1 << 20));
}

TEST(CountingAllocator, ExchangePeakStartsANewHighWaterMark) {
    const auto now = bytes_in_use();
    exchange_peak_bytes(now);
    EXPECT_EQ(peak_bytes(), now);
    void* block = counting_alloc(4096, 16);
    counting_dealloc(block, 4096, 16);
    // Exact, because the mark was just reset to the bytes in use; the block is already freed and
    // only the peak remembers it.
    EXPECT_EQ(peak_bytes(), now + 4096);
}

TEST(CountingAllocator, FailedAllocationAndResizeChangeNothing) {
    const auto before = bytes_in_use();
    const auto peak = peak_bytes();
    // With 64 bytes of alignment padding added, this size would wrap around to 55. The request has
    // to be refused, not served with a tiny block.
    const std::size_t huge = std::numeric_limits<std::size_t>::max() - 8;
    EXPECT_EQ(counting_alloc(huge, 8), nullptr);
    EXPECT_EQ(counting_alloc(huge, 64), nullptr);
    char* block = static_cast<char*>(counting_alloc(16, 8));
    // Fifteen characters and the terminator fill the 16 bytes exactly.
    std::memcpy(block, "fifteen letters", 16);
    EXPECT_EQ(counting_realloc(block, 8, 16, huge), nullptr);
    // As with realloc, a failed resize leaves the old block valid and still owned by the caller.
    EXPECT_STREQ(block, "fifteen letters");
    counting_dealloc(block, 16, 8);
    EXPECT_EQ(bytes_in_use(), before);
    // The 16-byte block must fit below an earlier high-water mark for this to hold.
    EXPECT_EQ(peak_bytes(), peak);
}

TEST(CountingAllocator, OverAlignedBlocksArePaddedByOneToAlignmentBytes) {
    for (std::size_t alignment : {32, 64, 4096}) {
        void* block = counting_alloc(100, alignment);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignment, 0u);
        void* raw = nullptr;
        // The eight bytes before an over-aligned block hold the pointer to the underlying
        // allocation, which freeing needs. An underlying pointer that is already aligned is still
        // moved on, by a full alignment step, to make room for it.
        std::memcpy(&raw, static_cast<char*>(block) - 8, sizeof raw);
        const auto padding = static_cast<char*>(block) - static_cast<char*>(raw);
        EXPECT_GE(padding, 1);
        EXPECT_LE(padding, static_cast<std::ptrdiff_t>(alignment));
        counting_dealloc(block, 100, alignment);
    }
}

TEST(CountingAllocator, ZeroedBlocksAreZero) {
    for (std::size_t alignment : {8, 64}) {
        auto* block = static_cast<unsigned char*>(counting_alloc_zeroed(10000, alignment));
        ASSERT_NE(block, nullptr);
        for (int i = 0; i < 10000; ++i) ASSERT_EQ(block[i], 0);
        counting_dealloc(block, 10000, alignment);
    }
}

TEST(CountingAllocator, ResizeCountsTheDifferenceAndKeepsContents) {
    for (std::size_t alignment : {8, 16, 32, 128}) {
        const auto before = bytes_in_use();
        auto* block = static_cast<unsigned char*>(counting_alloc(64, alignment));
        for (int i = 0; i < 64; ++i) block[i] = static_cast<unsigned char>(i);
        // A resize to the same size must leave the count alone.
        block = static_cast<unsigned char*>(counting_realloc(block, alignment, 64, 64));
        EXPECT_EQ(bytes_in_use(), before + 64);
        block = static_cast<unsigned char*>(counting_realloc(block, alignment, 64, 100000));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(bytes_in_use(), before + 100000);
        const auto peak_after_growth = peak_bytes();
        EXPECT_GE(peak_after_growth, before + 100000);
        block = static_cast<unsigned char*>(counting_realloc(block, alignment, 100000, 32));
        // Shrinking takes the difference of 99,968 bytes off the count.
        EXPECT_EQ(bytes_in_use(), before + 32);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignment, 0u);
        for (int i = 0; i < 32; ++i) ASSERT_EQ(block[i], i);
        counting_dealloc(block, 32, alignment);
        EXPECT_EQ(bytes_in_use(), before);
    }
}

TEST(CountingAllocator, TryReserveReportsFailureInsteadOfEndingTheProcess) {
    std::vector<std::uint64_t> items = {1, 2, 3};
    const auto before = bytes_in_use();
    // Beyond what a vector can hold, and within it but beyond any heap.
    EXPECT_FALSE(try_reserve(items, std::size_t{1} << 61));
    // At eight bytes each this is 2^62 bytes, which the vector's own length check lets through, so
    // here the allocation itself fails. The 2^61 above is stopped by that check.
    EXPECT_FALSE(try_reserve(items, std::size_t{1} << 59));
    EXPECT_EQ(items, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(bytes_in_use(), before);
    EXPECT_TRUE(try_reserve(items, 1000));
    EXPECT_GE(items.capacity(), 1000u);
}

// The statement runs in a child process, so only the child ends, and its error output is matched
// against the text. 2^62 is the number in the message.
TEST(CountingAllocatorDeathTest, OrdinaryAllocationFailureEndsTheProcessNamingTheSize) {
    EXPECT_DEATH(
        {
            auto* p = new char[std::size_t{1} << 62];
            escape(p);
        },
        "memory allocation of 4611686018427387904 bytes failed");
}

}  // namespace
}  // namespace kestrum
