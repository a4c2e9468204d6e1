/*
 * Serves memory from the C heap and counts the requested bytes in two atomics shared by all
 * threads. Callers of the counting functions pass the size back on release, while blocks from
 * operator new carry it in a prefix that new_block writes and delete_block reads. Both routes go
 * through heap_alloc and heap_free, which handle alignments above 16 with a larger raw block whose
 * start is stored just before the aligned one. Growth is counted once the heap has granted the
 * memory; padding and prefixes stay uncounted.
 */
#include "core/counting_allocator.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Referenced by a linker option of kestrum_core so that this object, and with it the
// replaced operator new/delete, is linked into every program even though the
// library is a static archive.
extern "C" {
// A const at namespace scope has internal linkage by default; this extern declaration before the
// definition makes the symbol visible to the linker.
extern const int kestrum_counting_allocator_linked;
const int kestrum_counting_allocator_linked = 1;
}

namespace kestrum {

namespace {

// Constant initialization matters here: operator new can run in the dynamic initializers of other
// objects, and a later initialization would wipe their counts.
constinit std::atomic<std::uint64_t> live_bytes{0};
constinit std::atomic<std::uint64_t> peak{0};

// malloc on this platform aligns every block to 16 bytes.
constexpr std::size_t heap_alignment = 16;

// A failed exchange reloads `seen`, so the loop ends when this thread has stored its total or
// another has already raised the peak that high.
void count_growth(std::uint64_t size) {
    const std::uint64_t now = live_bytes.fetch_add(size) + size;
    std::uint64_t seen = peak.load();
    while (seen < now && !peak.compare_exchange_weak(seen, now)) {
    }
}

// The size must equal what was counted for the block, or the unsigned total drifts and may wrap
// below zero.
void count_release(std::uint64_t size) { live_bytes.fetch_sub(size); }

// Over-aligned blocks sit 1..alignment bytes into a raw block, with the raw start
// stored in the 8 bytes just before them.
void* place_aligned(void* raw, std::size_t alignment) {
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t block = start + alignment - (start % alignment);
    std::memcpy(reinterpret_cast<void*>(block - sizeof(void*)), &raw, sizeof(void*));
    return reinterpret_cast<void*>(block);
}

void* raw_start(void* block) {
    void* raw = nullptr;
    std::memcpy(&raw, static_cast<char*>(block) - sizeof(void*), sizeof(void*));
    return raw;
}

// Compares by subtraction because size + extra could itself wrap around.
bool size_overflows(std::size_t size, std::size_t extra) { return size > SIZE_MAX - extra; }

// Zero sizes become 1 because malloc(0) may return null, which callers read as failure.
// Over-aligned requests add `alignment` bytes, the furthest place_aligned can shift the block, so
// `size` bytes remain behind it.
void* heap_alloc(std::size_t size, std::size_t alignment, bool zeroed) {
    if (alignment <= heap_alignment) {
        return zeroed ? std::calloc(size == 0 ? 1 : size, 1) : std::malloc(size == 0 ? 1 : size);
    }
    if (size_overflows(size, alignment)) return nullptr;
    void* raw = zeroed ? std::calloc(size + alignment, 1) : std::malloc(size + alignment);
    return raw == nullptr ? nullptr : place_aligned(raw, alignment);
}

// `alignment` must be the one given to heap_alloc: it decides whether a raw pointer is looked up
// before the block.
void heap_free(void* block, std::size_t alignment) {
    std::free(alignment <= heap_alignment ? block : raw_start(block));
}

void* heap_realloc(void* block, std::size_t alignment, std::size_t old_size,
                   std::size_t new_size) {
    // Size 0 becomes 1, since realloc to zero bytes may free the block and return null, which
    // would look like a failure.
    if (alignment <= heap_alignment) return std::realloc(block, new_size == 0 ? 1 : new_size);
    // std::realloc knows neither the raw start nor the wider alignment, so an over-aligned block
    // moves by hand. The old one is freed last, which keeps it intact if the new allocation fails.
    void* fresh = heap_alloc(new_size, alignment, false);
    if (fresh == nullptr) return nullptr;
    std::memcpy(fresh, block, old_size < new_size ? old_size : new_size);
    heap_free(block, alignment);
    return fresh;
}

}  // namespace

std::uint64_t bytes_in_use() { return live_bytes.load(); }
std::uint64_t peak_bytes() { return peak.load(); }
std::uint64_t exchange_peak_bytes(std::uint64_t value) { return peak.exchange(value); }

void* counting_alloc(std::size_t size, std::size_t alignment) {
    void* block = heap_alloc(size, alignment, false);
    if (block != nullptr) count_growth(size);
    return block;
}

void* counting_alloc_zeroed(std::size_t size, std::size_t alignment) {
    void* block = heap_alloc(size, alignment, true);
    if (block != nullptr) count_growth(size);
    return block;
}

void counting_dealloc(void* block, std::size_t size, std::size_t alignment) {
    if (block == nullptr) return;
    heap_free(block, alignment);
    count_release(size);
}

void* counting_realloc(void* block, std::size_t alignment, std::size_t old_size,
                       std::size_t new_size) {
    void* moved = heap_realloc(block, alignment, old_size, new_size);
    if (moved == nullptr) return nullptr;
    // Counts just the difference, in the direction that keeps it from wrapping: 100 to 160 bytes
    // adds 60, 160 to 100 subtracts 60.
    if (new_size >= old_size) {
        count_growth(new_size - old_size);
    } else {
        count_release(old_size - new_size);
    }
    return moved;
}

}  // namespace kestrum

// Fuzz builds leave operator new/delete to the sanitizers, which check them.
#ifndef KESTRUM_NO_COUNTING_NEW

namespace kestrum {
namespace {

// C++ does not always tell operator delete the size (unsized delete from code built
// without sized deallocation, virtual destructors in the runtime library), so blocks
// handed out by operator new carry their requested size in a prefix of at least 16
// bytes. The prefix keeps the block's alignment and is not counted.
constexpr std::size_t prefix_for(std::size_t alignment) {
    // Being a multiple of the alignment, the prefix leaves the block behind it aligned: alignment
    // 8 gives 16, 64 gives 64.
    return alignment > heap_alignment ? alignment : heap_alignment;
}

// For 100 bytes at alignment 64, heap_alloc is asked for 164, the caller's block starts 64 bytes
// in, and the size is stored at offset 48. The size thus sits 16 bytes before the block whatever
// the alignment is.
void* new_block(std::size_t size, std::size_t alignment) {
    const std::size_t prefix = prefix_for(alignment);
    if (size_overflows(size, prefix)) return nullptr;
    void* raw = heap_alloc(size + prefix, alignment, false);
    if (raw == nullptr) return nullptr;
    char* block = static_cast<char*>(raw) + prefix;
    const std::uint64_t recorded = size;
    std::memcpy(block - heap_alignment, &recorded, sizeof recorded);
    count_growth(size);
    return block;
}

// Needs the alignment used by new_block to step back over the same prefix. The recorded size is
// read before the free, as the prefix goes with the block.
void delete_block(void* block, std::size_t alignment) {
    if (block == nullptr) return;
    std::uint64_t recorded = 0;
    std::memcpy(&recorded, static_cast<char*>(block) - heap_alignment, sizeof recorded);
    heap_free(static_cast<char*>(block) - prefix_for(alignment), alignment);
    count_release(recorded);
}

// Prints through stdio, since building a std::string message could call operator new again while
// memory is short.
[[noreturn]] void allocation_failed(std::size_t size) {
    std::fprintf(stderr, "memory allocation of %zu bytes failed\n", size);
    std::fflush(stderr);
    std::abort();
}

// Throws just for threads inside a FallibleAllocationScope; elsewhere a failure ends the process,
// so ordinary code sees no std::bad_alloc from here.
void* new_or_fail(std::size_t size, std::size_t alignment) {
    void* block = new_block(size, alignment);
    if (block != nullptr) return block;
    if (fallible_allocation_active()) throw std::bad_alloc();
    allocation_failed(size);
}

}  // namespace

}  // namespace kestrum

using kestrum::delete_block;
using kestrum::new_block;
using kestrum::new_or_fail;

namespace {
// Plain new and plain delete must agree on this value, because delete_block derives the prefix
// length from it.
constexpr std::size_t default_alignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
std::size_t to_size(std::align_val_t alignment) { return static_cast<std::size_t>(alignment); }
}  // namespace

void* operator new(std::size_t size) { return new_or_fail(size, default_alignment); }
void* operator new[](std::size_t size) { return new_or_fail(size, default_alignment); }
// The nothrow forms call new_block directly, so a failure gives null, neither throwing nor ending
// the process, whether or not a scope is active.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return new_block(size, default_alignment);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return new_block(size, default_alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return new_or_fail(size, to_size(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return new_or_fail(size, to_size(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return new_block(size, to_size(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
    return new_block(size, to_size(alignment));
}

void operator delete(void* block) noexcept { delete_block(block, default_alignment); }
void operator delete[](void* block) noexcept { delete_block(block, default_alignment); }
// Sized forms ignore the size passed in and rely on the recorded one, so sized and unsized deletes
// count alike.
void operator delete(void* block, std::size_t) noexcept { delete_block(block, default_alignment); }
void operator delete[](void* block, std::size_t) noexcept {
    delete_block(block, default_alignment);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    delete_block(block, default_alignment);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    delete_block(block, default_alignment);
}
void operator delete(void* block, std::align_val_t alignment) noexcept {
    delete_block(block, to_size(alignment));
}
void operator delete[](void* block, std::align_val_t alignment) noexcept {
    delete_block(block, to_size(alignment));
}
void operator delete(void* block, std::size_t, std::align_val_t alignment) noexcept {
    delete_block(block, to_size(alignment));
}
void operator delete[](void* block, std::size_t, std::align_val_t alignment) noexcept {
    delete_block(block, to_size(alignment));
}
void operator delete(void* block, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    delete_block(block, to_size(alignment));
}
void operator delete[](void* block, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    delete_block(block, to_size(alignment));
}

#endif  // KESTRUM_NO_COUNTING_NEW
