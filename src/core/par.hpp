#pragma once
// Small data-parallel layer: fresh scoped worker threads per call, no pool.
// Results are collected in chunk order, so every output is deterministic for a
// given worker count.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "core/fallible_allocation.hpp"
#include "core/triangle.hpp"

namespace kestrum {

// Below these item counts the work stays on the calling thread.
inline constexpr std::size_t par_serial_threshold = 16384;
inline constexpr std::size_t par_sort_serial_threshold = 65536;

// Process-wide cap on worker threads; 0 means no cap.
void set_par_worker_cap(std::uint64_t cap);
std::uint64_t par_worker_cap();

// Logical processor count (at least 1), read afresh on each call.
std::size_t processor_count();

// Worker limit W: the processor count, lowered by a nonzero cap.
std::size_t par_worker_limit();

// ceil(n / workers), with workers taken as at least 1.
std::size_t par_chunk_size(std::size_t n, std::size_t workers);

// Runs body(k) for k in 0..count on one scoped thread each, joins them all and
// then raises FatalError(failure_message) carrying the first worker's failure.
void par_run_scoped(std::size_t count, const std::function<void(std::size_t)>& body,
                    const char* failure_message);

inline constexpr const char* par_worker_panicked = "worker panicked";
inline constexpr const char* par_scope_failed = "a scoped thread panicked";

// Runs body(k) for every k in 0..count on up to `workers` threads that take the
// items in turn from a shared counter (on the calling thread alone when fewer than
// two would run), for work whose items differ widely in cost. When body returns
// bool, a false ends that thread's share: it takes no further item. A body that
// throws on a worker thread raises FatalError(failure_message) once every worker
// has finished.
template <class Body>
void par_dynamic(std::size_t count, std::size_t workers, Body&& body, const char* failure_message) {
    constexpr bool stops = std::is_same_v<std::invoke_result_t<Body&, std::size_t>, bool>;
    // Runs item k; false when the thread should take no further item.
    auto run = [&](std::size_t k) {
        if constexpr (stops) {
            return body(k);
        } else {
            body(k);
            return true;
        }
    };
    const std::size_t threads = std::min(count, workers);
    if (threads < 2) {
        for (std::size_t k = 0; k < count; ++k)
            if (!run(k)) return;
        return;
    }
    std::atomic<std::size_t> next{0};
    par_run_scoped(
        threads,
        [&](std::size_t) {
            for (std::size_t k = next.fetch_add(1); k < count; k = next.fetch_add(1))
                if (!run(k)) return;
        },
        failure_message);
}

// As par_run_chunks, with an explicit worker limit in place of par_worker_limit().
template <class Work>
auto par_run_chunks_with(std::size_t worker_limit, std::size_t n, Work&& work)
    -> std::vector<std::invoke_result_t<Work&, std::size_t, std::size_t>> {
    using Result = std::invoke_result_t<Work&, std::size_t, std::size_t>;
    std::vector<Result> results;
    const std::size_t workers = std::min(std::max<std::size_t>(n, 1), worker_limit);
    if (n < par_serial_threshold || workers < 2) {
        results.push_back(work(std::size_t{0}, n));
        return results;
    }
    const std::size_t chunk = par_chunk_size(n, workers);
    const std::size_t chunks = par_chunk_size(n, chunk);
    std::vector<std::optional<Result>> slots(chunks);
    par_run_scoped(
        chunks,
        [&](std::size_t k) {
            slots[k].emplace(work(k * chunk, std::min((k + 1) * chunk, n)));
        },
        par_worker_panicked);
    results.reserve(chunks);
    for (auto& slot : slots) results.push_back(std::move(*slot));
    return results;
}

// Runs work(start, end) over the chunks of 0..n and returns one result per chunk.
template <class Work>
auto par_run_chunks(std::size_t n, Work&& work) {
    return par_run_chunks_with(par_worker_limit(), n, std::forward<Work>(work));
}

// Merges per-chunk maps from a key (such as a cell) to a list into one map: each
// chunk's list is appended to the merged list of its key, chunk by chunk in order, so
// every merged list holds the items of earlier chunks first, whatever the iteration
// order within one map.
template <class Map>
Map merge_chunk_maps(std::vector<Map> chunks) {
    if (chunks.empty()) return Map{};
    Map merged = std::move(chunks.front());
    for (std::size_t k = 1; k < chunks.size(); ++k) {
        for (auto& [key, items] : chunks[k]) {
            auto& list = merged[key];
            list.insert(list.end(), std::make_move_iterator(items.begin()),
                        std::make_move_iterator(items.end()));
        }
    }
    return merged;
}

// As par_fill, with an explicit worker limit.
template <class T, class Work>
void par_fill_with(std::size_t worker_limit, std::span<T> out, Work&& work) {
    const std::size_t n = out.size();
    if (n == 0) return;
    const std::size_t chunk = std::max<std::size_t>(1, par_chunk_size(n, worker_limit));
    const std::size_t chunks = par_chunk_size(n, chunk);
    par_run_scoped(
        chunks,
        [&](std::size_t k) {
            const std::size_t first = k * chunk;
            work(out.subspan(first, std::min(chunk, n - first)), first);
        },
        par_scope_failed);
}

// Fills out chunk by chunk on worker threads: work(chunk span, index of its first item).
template <class T, class Work>
void par_fill(std::span<T> out, Work&& work) {
    par_fill_with(par_worker_limit(), out, std::forward<Work>(work));
}

template <class T, class Work>
void par_fill(std::vector<T>& out, Work&& work) {
    par_fill(std::span<T>(out), std::forward<Work>(work));
}

namespace par_detail {

// Merges two adjacent sorted runs of src into dst at the same positions; the left
// run wins ties so equal items keep their order.
template <class T, class Less>
void merge_runs(std::span<const T> src, std::span<T> dst, std::size_t begin,
                std::size_t middle, std::size_t end, Less& less) {
    std::size_t left = begin;
    std::size_t right = middle;
    std::size_t out = begin;
    while (left < middle && right < end) {
        if (less(src[right], src[left])) {
            dst[out++] = src[right++];
        } else {
            dst[out++] = src[left++];
        }
    }
    while (left < middle) dst[out++] = src[left++];
    while (right < end) dst[out++] = src[right++];
}

// One merge pass: pairs of runs merged by one thread each, a last unpaired run copied.
// Returns the run starts of the next pass.
template <class T, class Less>
std::vector<std::size_t> merge_pass(std::span<const T> src, std::span<T> dst,
                                    const std::vector<std::size_t>& starts, std::size_t n,
                                    Less& less) {
    const std::size_t runs = starts.size();
    const std::size_t pairs = runs / 2;
    auto run_end = [&](std::size_t r) { return r + 1 < runs ? starts[r + 1] : n; };
    par_run_scoped(
        pairs,
        [&](std::size_t p) {
            merge_runs(src, dst, starts[2 * p], starts[2 * p + 1], run_end(2 * p + 1), less);
        },
        par_scope_failed);
    if (runs % 2 == 1) {
        const std::size_t last = starts[runs - 1];
        std::copy(src.begin() + last, src.end(), dst.begin() + last);
    }
    std::vector<std::size_t> next;
    for (std::size_t r = 0; r < runs; r += 2) next.push_back(starts[r]);
    return next;
}

}  // namespace par_detail

// As par_sort, with an explicit worker limit.
template <class T, class Less>
void par_sort_with(std::size_t worker_limit, std::span<T> items, Less less) {
    const std::size_t n = items.size();
    const std::size_t workers = worker_limit;
    if (workers < 2 || n < par_sort_serial_threshold) {
        std::stable_sort(items.begin(), items.end(), less);
        return;
    }
    const std::size_t chunk = par_chunk_size(n, workers);
    const std::size_t chunks = par_chunk_size(n, chunk);
    par_run_scoped(
        chunks,
        [&](std::size_t k) {
            auto first = items.begin() + k * chunk;
            auto last = items.begin() + std::min((k + 1) * chunk, n);
            std::stable_sort(first, last, less);
        },
        par_scope_failed);
    if (chunks < 2) return;

    std::vector<T> scratch;
    if (!try_reserve(scratch, n)) {
        std::stable_sort(items.begin(), items.end(), less);
        return;
    }
    scratch.assign(items.begin(), items.end());

    std::vector<std::size_t> starts;
    for (std::size_t k = 0; k < chunks; ++k) starts.push_back(k * chunk);
    std::span<T> src = items;
    std::span<T> dst = scratch;
    while (starts.size() > 1) {
        starts = par_detail::merge_pass<T>(src, dst, starts, n, less);
        std::swap(src, dst);
    }
    if (src.data() != items.data()) std::copy(src.begin(), src.end(), items.begin());
}

// Sorts items in place, stably, by less.
template <class T, class Less>
void par_sort(std::span<T> items, Less less) {
    par_sort_with(par_worker_limit(), items, std::move(less));
}

template <class T, class Less>
void par_sort(std::vector<T>& items, Less less) {
    par_sort(std::span<T>(items), std::move(less));
}

// Hash of triangles [start, start + triangles.size()) by the chunk rule.
std::uint64_t triangle_chunk_hash(std::size_t start, std::span<const Triangle> triangles);

// One hash per chunk of the triangle list, chunked as par_run_chunks chunks it.
std::vector<std::uint64_t> par_chunk_hashes(std::span<const Triangle> triangles);
std::vector<std::uint64_t> par_chunk_hashes_with(std::size_t worker_limit,
                                                 std::span<const Triangle> triangles);

}  // namespace kestrum
