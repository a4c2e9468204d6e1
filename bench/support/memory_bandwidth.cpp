#include "support/memory_bandwidth.hpp"

#include <algorithm>
#include <barrier>
#include <chrono>
#include <memory>
#include <vector>

#include "core/par.hpp"

namespace kestrum::bench {

namespace {

using Clock = std::chrono::steady_clock;

// One thread's share of the arrays, touched first by that thread so that its pages sit next to it.
struct Share {
    double* a;
    double* b;
    double* c;
    std::size_t count;
};

// A loop of plain stores, as the kernels write: not turned into a library copy, whose
// cache-bypassing stores would count a bandwidth no kernel sees.
__attribute__((optimize("no-tree-loop-distribute-patterns"))) void copy_share(const Share& s) {
    const double* __restrict__ a = s.a;
    double* __restrict__ c = s.c;
    for (std::size_t k = 0; k < s.count; ++k) c[k] = a[k];
}

// The arrays never overlap: said so, the compiler streams the loop in vector registers.
void triad_share(const Share& s) {
    double* __restrict__ a = s.a;
    const double* __restrict__ b = s.b;
    const double* __restrict__ c = s.c;
    for (std::size_t k = 0; k < s.count; ++k) a[k] = b[k] + 3.0 * c[k];
}

}  // namespace

MemoryBandwidth measure_memory_bandwidth(std::size_t array_bytes, int repeats) {
    const std::size_t threads = processor_count();
    const std::size_t elements = std::max<std::size_t>(array_bytes / sizeof(double), threads);
    // Not value-initialised: every thread writes its own share first.
    const std::unique_ptr<double[]> a(new double[elements]);
    const std::unique_ptr<double[]> b(new double[elements]);
    const std::unique_ptr<double[]> c(new double[elements]);
    const std::size_t chunk = par_chunk_size(elements, threads);
    double best_copy = 1e30;
    double best_triad = 1e30;
    Clock::time_point start;
    // Thread 0 reads the clock between phases, while every other thread waits at the barrier.
    std::barrier sync(static_cast<std::ptrdiff_t>(threads));
    par_run_scoped(
        threads,
        [&](std::size_t t) {
            const std::size_t first = std::min(elements, t * chunk);
            const Share share{a.get() + first, b.get() + first, c.get() + first,
                              std::min(elements, first + chunk) - first};
            std::fill_n(share.a, share.count, 1.0);
            std::fill_n(share.b, share.count, 2.0);
            std::fill_n(share.c, share.count, 0.5);
            for (int r = 0; r < repeats; ++r) {
                sync.arrive_and_wait();
                if (t == 0) start = Clock::now();
                sync.arrive_and_wait();
                copy_share(share);
                sync.arrive_and_wait();
                if (t == 0) {
                    best_copy = std::min(best_copy, std::chrono::duration<double>(Clock::now() - start).count());
                    start = Clock::now();
                }
                sync.arrive_and_wait();
                triad_share(share);
                sync.arrive_and_wait();
                if (t == 0) best_triad = std::min(best_triad, std::chrono::duration<double>(Clock::now() - start).count());
            }
        },
        par_worker_panicked);
    const double bytes = static_cast<double>(elements) * sizeof(double);
    return {2.0 * bytes / best_copy / 1e9, 3.0 * bytes / best_triad / 1e9, threads};
}

}  // namespace kestrum::bench
