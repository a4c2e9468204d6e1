/*
 * Runs a body on new threads and brings their failures back to the calling thread as one
 * exception. Each worker catches what its body throws and stores it under a shared lock, and the
 * caller looks at the stored failure only after joining. The worker limit and the chunk size
 * decide how a list is cut, so the triangle hashes built on them can change in number and value
 * with that limit.
 */
#include "core/par.hpp"

#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/fatal_error.hpp"

namespace kestrum {

namespace {

std::atomic<std::uint64_t> worker_cap{0};

constexpr std::uint64_t hash_multiplier = 0x9e3779b97f4a7c15ULL;
constexpr std::uint64_t hash_seed = 0x243f6a8885a308d3ULL;

std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
    return std::rotl((h ^ word) * hash_multiplier, 29);
}

std::uint32_t float_bits(float f) { return std::bit_cast<std::uint32_t>(f); }

}  // namespace

void set_par_worker_cap(std::uint64_t cap) { worker_cap.store(cap, std::memory_order_relaxed); }

std::uint64_t par_worker_cap() { return worker_cap.load(std::memory_order_relaxed); }

std::size_t processor_count() {
    const unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

std::size_t par_worker_limit() {
    const std::size_t processors = processor_count();
    const std::uint64_t cap = par_worker_cap();
    // A cap can only lower the limit: with 8 processors, cap 2 gives 2 and cap 16 gives 8.
    return (cap != 0 && cap < processors) ? static_cast<std::size_t>(cap) : processors;
}

std::size_t par_chunk_size(std::size_t n, std::size_t workers) {
    const std::size_t w = std::max<std::size_t>(workers, 1);
    // Rounds up without forming n + w - 1, which could overflow: 10 items for 4 workers give 2 + 1
    // = 3.
    return n / w + (n % w != 0 ? 1 : 0);
}

void par_run_scoped(std::size_t count, const std::function<void(std::size_t)>& body,
                    const char* failure_message) {
    std::mutex failure_lock;
    std::exception_ptr first_failure;
    bool out_of_memory = false;
    // Asked on the calling thread, so that each worker can open a scope of its own to match.
    const bool fallible = fallible_allocation_active();
    {
        // Declared after the lock and the failure variables that the workers refer to, so
        // unwinding joins the threads before those are destroyed.
        std::vector<std::jthread> workers;
        workers.reserve(count);
        for (std::size_t k = 0; k < count; ++k) {
            try {
                workers.emplace_back([&, k] {
                    std::optional<FallibleAllocationScope> scope;
                    if (fallible) scope.emplace();
                    try {
                        body(k);
                    } catch (const std::bad_alloc&) {
                        std::scoped_lock guard(failure_lock);
                        // Set even when another failure came first, so a shortage of memory still
                        // decides what a fallible caller receives.
                        out_of_memory = true;
                        if (!first_failure) first_failure = std::current_exception();
                    } catch (...) {
                        std::scoped_lock guard(failure_lock);
                        if (!first_failure) first_failure = std::current_exception();
                    }
                });
            } catch (const std::system_error& e) {
                // The threads already started are joined as `workers` unwinds. A thread
                // refused for want of memory is, inside a fallible scope, memory that
                // could not be obtained.
                if (fallible && e.code() == std::errc::resource_unavailable_try_again)
                    throw std::bad_alloc();
                throw FatalError(fmt::format("failed to spawn thread: {}", e.what()));
            }
        }
    }  // every worker is joined here, failed or not
    // Memory that could not be obtained inside a fallible scope reaches the caller as
    // it would have on the caller's own thread.
    if (fallible && out_of_memory) throw std::bad_alloc();
    if (first_failure) {
        // Rethrown to make it the current exception, which throw_with_nested needs in order to
        // attach it to the FatalError.
        try {
            std::rethrow_exception(first_failure);
        } catch (...) {
            std::throw_with_nested(FatalError(failure_message));
        }
    }
}

std::uint64_t triangle_chunk_hash(std::size_t start, std::span<const Triangle> triangles) {
    // The start index goes into the seed, so the same triangles at another position give another
    // hash.
    std::uint64_t h = static_cast<std::uint64_t>(start) ^ hash_seed;
    for (const Triangle& t : triangles) {
        for (const Vertex& v : t.v) {
            // Bit patterns are hashed, not values: 0.0 and -0.0 differ.
            const std::uint64_t xy =
                static_cast<std::uint64_t>(float_bits(v[0])) |
                (static_cast<std::uint64_t>(float_bits(v[1])) << 32);
            h = mix(h, xy);
            h = mix(h, static_cast<std::uint64_t>(float_bits(v[2])));
        }
    }
    return h;
}

std::vector<std::uint64_t> par_chunk_hashes_with(std::size_t worker_limit,
                                                 std::span<const Triangle> triangles) {
    // With a limit of 4, 20000 triangles give 4 hashes of 5000 triangles each; below
    // par_serial_threshold there is one hash.
    return par_run_chunks_with(worker_limit, triangles.size(),
                               [&](std::size_t start, std::size_t end) {
                                   return triangle_chunk_hash(
                                       start, triangles.subspan(start, end - start));
                               });
}

std::vector<std::uint64_t> par_chunk_hashes(std::span<const Triangle> triangles) {
    return par_chunk_hashes_with(par_worker_limit(), triangles);
}

}  // namespace kestrum
