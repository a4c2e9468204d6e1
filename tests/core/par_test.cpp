/*
 * Checks the parallel helpers: running chunks and collecting their results, merging per-chunk
 * maps, filling, stable sorting, hashing triangles and handing out items one at a time. Most tests
 * pass an explicit worker count, so the expected split does not depend on the machine. Results
 * come back in chunk order, which the merge relies on. A worker's exception reaches the caller as
 * a FatalError with the original nested inside. The worker cap is process-wide, so tests that
 * change it set it back to 0.
 */
#include "core/par.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <map>
#include <numeric>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/fatal_error.hpp"

namespace kestrum {
namespace {

using Range = std::pair<std::size_t, std::size_t>;

// The worker's own failure travels nested inside the fatal error.
void expect_carries(const FatalError& e, const char* inner_text) {
    try {
        // Does nothing when no exception is nested, so control then reaches the FAIL below.
        std::rethrow_if_nested(e);
        FAIL() << "the worker's failure should be carried";
    } catch (const std::runtime_error& inner) {
        EXPECT_STREQ(inner.what(), inner_text);
    }
}

// Each chunk returns its own bounds, which makes the split itself the result to compare.
std::vector<Range> chunk_ranges(std::size_t workers, std::size_t n) {
    return par_run_chunks_with(workers, n, [](std::size_t s, std::size_t e) { return Range{s, e}; });
}

TEST(ParRunChunks, SplitsItemsIntoCeilChunksInOrder) {
    struct Case {
        std::size_t workers, n;
        std::vector<Range> expected;
    };
    // The chunk size is n / workers rounded up, and the last chunk takes what is left: 100000 / 3
    // gives 33334, 33334 and 33332. With 16383 items there is a single chunk whatever the worker
    // count, and with none the callback still runs once on an empty range.
    const std::vector<Case> cases = {
        {3, 100000, {{0, 33334}, {33334, 66668}, {66668, 100000}}},
        {3, 16384, {{0, 5462}, {5462, 10924}, {10924, 16384}}},
        {4, 16384, {{0, 4096}, {4096, 8192}, {8192, 12288}, {12288, 16384}}},
        {8, 0, {{0, 0}}},
        {8, 16383, {{0, 16383}}},
        {1, 1000000, {{0, 1000000}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chunk_ranges(c.workers, c.n), c.expected) << c.workers << " workers, n=" << c.n;
    }
}

TEST(ParRunChunks, SmallInputsRunOnTheCallingThread) {
    const auto caller = std::this_thread::get_id();
    // 16383 is the largest count that stays on the caller; 16384 is already split in the table
    // above.
    for (std::size_t n : {std::size_t{0}, std::size_t{16383}}) {
        const auto ids = par_run_chunks_with(8, n, [](std::size_t, std::size_t) {
            return std::this_thread::get_id();
        });
        ASSERT_EQ(ids.size(), 1u);
        EXPECT_EQ(ids[0], caller);
    }
}

TEST(ParRunChunks, LargeInputsRunOnWorkerThreads) {
    const auto caller = std::this_thread::get_id();
    const auto ids = par_run_chunks_with(2, 20000, [](std::size_t, std::size_t) {
        return std::this_thread::get_id();
    });
    ASSERT_EQ(ids.size(), 2u);
    // The caller only waits: neither of the two chunks runs on it.
    EXPECT_NE(ids[0], caller);
    EXPECT_NE(ids[1], caller);
}

TEST(ParRunChunks, SumsDoNotDependOnWorkerCount) {
    std::vector<std::uint64_t> items(100000);
    std::iota(items.begin(), items.end(), 1);
    for (std::size_t workers : {1, 2, 3, 7, 16}) {
        const auto sums = par_run_chunks_with(workers, items.size(), [&](std::size_t s, std::size_t e) {
            return std::accumulate(items.begin() + s, items.begin() + e, std::uint64_t{0});
        });
        // The numbers 1 to 100000 add up to 100000 * 100001 / 2 = 5000050000.
        EXPECT_EQ(std::accumulate(sums.begin(), sums.end(), std::uint64_t{0}), 5000050000ULL);
    }
}

TEST(ParRunChunks, FailingWorkerFailsAfterAllOthersFinished) {
    std::atomic<int> finished{0};
    try {
        par_run_chunks_with(4, 40000, [&](std::size_t s, std::size_t) {
            if (s == 0) throw std::runtime_error("boom");
            // The first chunk throws at once while the other three sleep, so a call that returned
            // without waiting for them would leave the count below 3.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            return ++finished;
        });
        FAIL() << "expected a fatal error";
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "worker panicked");
        EXPECT_EQ(finished.load(), 3);
        expect_carries(e, "boom");
    }
}

TEST(MergeChunkMaps, EarlierChunksComeFirstInEveryList) {
    using Cell = std::array<std::int32_t, 3>;
    using Bins = std::map<Cell, std::vector<std::uint32_t>>;
    // Triangle i lands in cell (i % 3, 0, 0); chunks of 20000 triangles.
    const auto chunks = par_run_chunks_with(3, 60000, [](std::size_t s, std::size_t e) {
        Bins bins;
        for (std::size_t i = s; i < e; ++i) {
            bins[{static_cast<std::int32_t>(i % 3), 0, 0}].push_back(static_cast<std::uint32_t>(i));
        }
        return bins;
    });
    ASSERT_EQ(chunks.size(), 3u);
    const Bins merged = merge_chunk_maps(chunks);
    ASSERT_EQ(merged.size(), 3u);
    for (const auto& [cell, list] : merged) {
        // Each cell receives a third of the 60000 triangles, spread over all three chunks. The
        // list is in rising order only if the merge appends chunk by chunk.
        ASSERT_EQ(list.size(), 20000u);
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        EXPECT_EQ(list.front() % 3, static_cast<std::uint32_t>(cell[0]));
    }
}

TEST(ParWorkerLimit, CapLowersTheLimitOnlyBelowProcessorCount) {
    const std::size_t processors = processor_count();
    set_par_worker_cap(1);
    EXPECT_EQ(par_worker_limit(), 1u);
    set_par_worker_cap(processors + 5);
    EXPECT_EQ(par_worker_limit(), processors);
    // A cap of 0 means no cap, and it leaves the limit as later tests expect it.
    set_par_worker_cap(0);
    EXPECT_EQ(par_worker_limit(), processors);
}

TEST(ParRunChunks, CapOfOneRunsOnTheCallingThread) {
    set_par_worker_cap(1);
    const auto ids = par_run_chunks(100000, [](std::size_t, std::size_t) {
        return std::this_thread::get_id();
    });
    // The cap is lifted before the assertions, because a failing ASSERT leaves the test at once
    // and would keep the cap for later tests.
    set_par_worker_cap(0);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0], std::this_thread::get_id());
}

TEST(ParFill, FillsEveryItemWithItsIndexWhateverTheWorkerCount) {
    for (std::size_t workers : {1, 3, 8}) {
        for (std::size_t n : {1, 2, 7, 1000}) {
            std::vector<std::size_t> out(n, 0);
            // The callback sees only its own chunk and needs the index of the chunk's first item
            // to work out positions in the whole array. Counts such as 1 item for 8 workers must
            // not lose or repeat anything.
            par_fill_with(workers, std::span<std::size_t>(out), [](std::span<std::size_t> chunk, std::size_t first) {
                for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = first + i;
            });
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], i) << workers << " " << n;
        }
    }
}

TEST(ParFill, ShortArraysStillUseWorkerThreads) {
    std::vector<std::thread::id> out(3);
    // Unlike the chunk runner, filling has no small-input path on the caller: even one worker and
    // three items use another thread.
    par_fill_with(1, std::span<std::thread::id>(out), [](std::span<std::thread::id> chunk, std::size_t) {
        for (auto& id : chunk) id = std::this_thread::get_id();
    });
    EXPECT_NE(out[0], std::this_thread::get_id());
    EXPECT_EQ(out[0], out[2]);
}

TEST(ParFill, FailingWorkerIsAFatalError) {
    std::vector<int> out(100);
    EXPECT_THROW(par_fill_with(4, std::span<int>(out),
                               [](std::span<int>, std::size_t first) {
                                   // Chunks after the first all throw, so several failures may
                                   // occur together; the caller still gets one FatalError.
                                   if (first > 0) throw std::runtime_error("bad chunk");
                               }),
                 FatalError);
}

struct Keyed {
    std::uint32_t key;
    std::uint32_t order;
};

// The order field records the original position, so items with equal keys can be told apart after
// sorting. The fixed seed repeats the same data on each run.
std::vector<Keyed> keyed_items(std::size_t n, std::uint32_t distinct_keys) {
    std::mt19937 random(42);
    std::vector<Keyed> items(n);
    for (std::size_t i = 0; i < n; ++i) {
        items[i] = {static_cast<std::uint32_t>(random() % distinct_keys), static_cast<std::uint32_t>(i)};
    }
    return items;
}

TEST(ParSort, StableAcrossChunkBordersForAnyWorkerCount) {
    // Five workers give five runs: two merge passes with an unpaired run, then a third.
    for (std::size_t workers : {1, 2, 3, 5, 8}) {
        // 100003 does not divide evenly by 2, 3, 5 or 8, so the runs differ in length. With 50
        // keys, equal items lie on both sides of the chunk borders.
        for (std::size_t n : {65535, 65536, 100003}) {
            auto items = keyed_items(n, 50);
            auto expected = items;
            std::stable_sort(expected.begin(), expected.end(),
                             [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
            par_sort_with(workers, std::span<Keyed>(items),
                          [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(items[i].key, expected[i].key) << workers << " " << n << " " << i;
                // Comparing keys alone would accept an unstable sort; the original position must
                // match the standard stable sort too.
                ASSERT_EQ(items[i].order, expected[i].order) << workers << " " << n << " " << i;
            }
        }
    }
}

TEST(ParSort, EmptyAndTinySlices) {
    std::vector<int> empty;
    par_sort_with(4, std::span<int>(empty), std::less<int>());
    std::vector<int> few = {3, 1, 2};
    par_sort_with(4, std::span<int>(few), std::less<int>());
    EXPECT_EQ(few, (std::vector<int>{1, 2, 3}));
}

// Indices below 2^24 are exact as floats, so the triangles used here all differ.
std::vector<Triangle> numbered_triangles(std::size_t n) {
    std::vector<Triangle> triangles(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float f = static_cast<float>(i);
        triangles[i].v = {{{f, f + 1, f + 2}, {-f, 0.5f, f}, {1.0f, f * 2, -0.0f}}};
    }
    return triangles;
}

TEST(ParChunkHashes, SerialHashFollowsTheMixingRule) {
    // One triangle at (1,2,3),(4,5,6),(7,8,9) computed by hand from the rule.
    Triangle t;
    t.v = {{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}};
    auto mix = [](std::uint64_t h, std::uint64_t w) {
        return std::rotl((h ^ w) * 0x9e3779b97f4a7c15ULL, 29);
    };
    std::uint64_t h = 0x243f6a8885a308d3ULL;
    // Each vertex feeds in two words: x in the low 32 bits with y in the high 32 bits, then z
    // alone. The raw bits are used, so 0.0 and -0.0 count as different.
    for (const Vertex& v : t.v) {
        h = mix(h, std::bit_cast<std::uint32_t>(v[0]) |
                       (std::uint64_t{std::bit_cast<std::uint32_t>(v[1])} << 32));
        h = mix(h, std::bit_cast<std::uint32_t>(v[2]));
    }
    const std::vector<Triangle> one = {t};
    EXPECT_EQ(par_chunk_hashes_with(8, one), std::vector<std::uint64_t>{h});
}

TEST(ParChunkHashes, SameWorkersSameHashesMovedBordersDifferent) {
    const auto triangles = numbered_triangles(40000);
    const auto a = par_chunk_hashes_with(4, triangles);
    const auto b = par_chunk_hashes_with(4, triangles);
    const auto c = par_chunk_hashes_with(3, triangles);
    EXPECT_EQ(a.size(), 4u);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // With four workers the second hash covers triangles 10000 to 19999 and must match the serial
    // function on that slice.
    EXPECT_EQ(a[1], triangle_chunk_hash(10000, std::span(triangles).subspan(10000, 10000)));
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace {

TEST(ParDynamic, RunsEveryItemOnceWhateverTheWorkerCount) {
    // Zero workers must still run all the items, and 64 workers for 37 items must not run one
    // twice.
    for (std::size_t workers : {0, 1, 2, 5, 64}) {
        std::vector<std::atomic<int>> runs(37);
        par_dynamic(runs.size(), workers, [&](std::size_t k) { ++runs[k]; }, "unused");
        for (std::size_t k = 0; k < runs.size(); ++k) EXPECT_EQ(runs[k].load(), 1) << workers << " " << k;
    }
}

TEST(ParDynamic, OneWorkerRunsInOrderOnTheCallingThreadAndStopsAtFalse) {
    const auto caller = std::this_thread::get_id();
    std::vector<std::size_t> order;
    par_dynamic(10, 1,
                [&](std::size_t k) {
                    EXPECT_EQ(std::this_thread::get_id(), caller);
                    order.push_back(k);
                    // Item 3 itself runs and is recorded; returning false only prevents the items
                    // after it.
                    return k != 3;
                },
                "unused");
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3}));
}

TEST(ParDynamic, FalseEndsOnlyThatWorkersShare) {
    // Two workers: the one that meets item 0 stops; the other still takes every item
    // left, so nothing after the first few items is lost.
    std::vector<std::atomic<int>> runs(200);
    par_dynamic(runs.size(), 2,
                [&](std::size_t k) {
                    ++runs[k];
                    return k != 0;
                },
                "unused");
    for (std::size_t k = 2; k < runs.size(); ++k) EXPECT_EQ(runs[k].load(), 1) << k;
}

TEST(ParDynamic, ThrowingItemIsAFatalErrorWithTheGivenText) {
    std::atomic<int> finished{0};
    try {
        par_dynamic(8, 4,
                    [&](std::size_t k) {
                        if (k == 0) throw std::runtime_error("boom");
                        ++finished;
                    },
                    "slab worker panicked");
        FAIL() << "expected a fatal error";
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "slab worker panicked");
        // Only item 0 is lost: the remaining workers finish the other seven before the error
        // reaches the caller.
        EXPECT_EQ(finished.load(), 7);
        expect_carries(e, "boom");
    }
}

}  // namespace
}  // namespace kestrum
