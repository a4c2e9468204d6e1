/*
 * Tests the building ahead of animation geometry: how many lanes start, when a finished static
 * build is taken over, and what happens to an entry whose build succeeds, fails or lacks a base.
 * Held builds and held static builds stop their threads at a known point, so a test can look at
 * the running state before it lets them go on. The entry outcomes are tested without lanes, by
 * calling the build function on the test's own thread with a fixed result. Much of the state is
 * global to the process (static store, geometry cache, memory query, worker cap, pending counter),
 * so a test that changes it has to put it back for the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/sample_cube_run.hpp"
#include "app/sim/prefetch_lanes.hpp"
#include "core/par.hpp"
#include "core/shared_state.hpp"
#include "geometry/mesh/mesh_file.hpp"
#include "refine/ahead/mesh_content_hash.hpp"
#include "refine/ahead/static_geometry.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using test::count_of;
using test::cube_mesh;


// `value` carries the number of times the entry has already been given back, which lets a test
// start just below or at the limit without going through the earlier attempts.
PrefetchEntry cube_entry(std::uint32_t returns = 0) {
    PrefetchEntry entry;
    entry.run.mesh = cube_mesh();
    entry.run.axes.unit_scale = 1.0;
    entry.value = returns;
    return entry;
}

void clear_static_store() { static_geometry_store().set(std::nullopt); }

// A count of 0 stores a null pointer, not an empty list, which is the state of a cache that has no
// moving triangles. Otherwise the triangles are default-constructed, since only their presence
// matters here.
void set_moving_triangles(std::size_t count) {
    auto cache = lock_geometry_cache();
    cache.value().moved_triangles = count ? std::make_shared<const std::vector<Triangle>>(count) : nullptr;
}

// Static data ready and a moving triangle in the geometry cache, as after the first position
// of an animation; undone at the end of the test.
class ReadyForBuildingAhead {
public:
    ReadyForBuildingAhead() {
        static_geometry_store().set(KeptStaticGeometry{std::make_shared<StaticGeometry>(), {}});
        set_moving_triangles(1);
    }
    // Also resets the memory query and the worker cap, which the constructor leaves alone: the
    // test bodies set the query and the lane passes set the cap. Declared first in a test, the
    // object is destroyed last, after the lanes and their queue.
    ~ReadyForBuildingAhead() {
        clear_static_store();
        set_moving_triangles(0);
        set_available_ram_query({});
        set_par_worker_cap(0);
    }
};

// A lane build that holds until released, so that a test sees how many lanes run at once.
class HeldBuilds {
public:
    // The returned function keeps a pointer to this object, so the object must outlive every lane
    // that runs it. Tests therefore declare it before their `PrefetchLanes`.
    LaneBuild build() {
        return [this](const RunSettings&, SolverMode, bool) -> std::expected<void, std::string> {
            std::unique_lock lock(mutex_);
            started_ += 1;
            changed_.notify_all();
            // Waiting gives up the mutex, so further lanes can enter and be counted while the
            // earlier ones are held.
            changed_.wait(lock, [this] { return released_; });
            return {};
        };
    }
    // Gives up silently after 10 s, leaving the failure to the caller's expectations. A count of 0
    // returns at once.
    void wait_started(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return started_ >= count; });
    }
    // The flag stays set, so a build that starts after the release passes straight through.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int started_ = 0;
    bool released_ = false;
};

// Repeats the lane pass while it waits. A pass can also start entries still in the queue, so a
// caller that wants no further lanes empties the queue first. After 10 s it returns even if a lane
// still runs, and the caller has to check.
void wait_until_no_lane_runs(std::deque<PrefetchEntry>& queue, PrefetchLanes& lanes, const LaneSettings& settings) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (lanes.running() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
        run_prefetch_lanes(queue, lanes, settings);
    }
}

TEST(PrefetchLanes, CountComesFromTheEnvironmentWithFourForAnythingElse) {
    struct Case {
        const char* value;
        std::uint64_t count;
    };
    // A single plus sign before digits is accepted. The last two values sit on either side of the
    // 64-bit limit: 2^64 overflows and falls back to 4, while 2^64 - 1 is still taken as it
    // stands.
    const Case cases[] = {
        {nullptr, 4}, {"0", 0}, {"+3", 3}, {"+", 4}, {"-", 4}, {"abc", 4}, {"", 4}, {"18446744073709551616", 4},
        {"18446744073709551615", 18446744073709551615ull},
    };
    for (const Case& c : cases) {
        const ScopedEnv prefetch("KESTRUM_PREFETCH", c.value);
        EXPECT_EQ(prefetch_count(), c.count) << (c.value ? c.value : "unset");
    }
}

TEST(PrefetchLanes, LanesStartWithinTheFreeMemoryAndTheCount) {
    struct Case {
        const char* name;
        double free_gb;
        const char* prefetch;
        std::size_t lanes;
    };
    // (L + 1) × 2.5 + 2 ≤ free: 8 GB takes two lanes (7 ≤ 8, 9.5 > 8), 4 GB none (4.5 > 4).
    const Case cases[] = {
        {"8 GB", 8.0, nullptr, 2},
        {"4 GB", 4.0, nullptr, 0},
        {"no lanes allowed", 1000.0, "0", 0},
        {"count below memory", 1000.0, "1", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadyForBuildingAhead ready;
        const ScopedEnv prefetch("KESTRUM_PREFETCH", c.prefetch);
        // Unset, so that a value from the surrounding environment cannot change the 2.5 GB per
        // lane on which the expected counts rest.
        const ScopedEnv lane_gb("KESTRUM_PREFETCH_GB", nullptr);
        set_available_ram_query([gb = c.free_gb] { return gb; });
        HeldBuilds held;
        const LaneSettings settings{.mode = SolverMode::Mid,
                                    .returned = std::make_shared<ReturnedEntries>(),
                                    .build = held.build()};
        std::deque<PrefetchEntry> queue;
        // More entries than any case may start, so the limit under test stops the lanes and not an
        // empty queue.
        for (int i = 0; i < 5; ++i) queue.push_back(cube_entry());
        PrefetchLanes lanes;
        run_prefetch_lanes(queue, lanes, settings);
        // The build function is entered on another thread some time after the pass returns.
        // Waiting here makes sure that the lanes are held inside it before they are counted.
        held.wait_started(static_cast<int>(c.lanes));
        EXPECT_EQ(lanes.running(), c.lanes);
        // A started lane takes its entry out of the queue: with two lanes, three of the five
        // entries remain.
        EXPECT_EQ(queue.size(), 5 - c.lanes);
        // A second pass starts no more while the first lanes still run.
        run_prefetch_lanes(queue, lanes, settings);
        EXPECT_EQ(lanes.running(), c.lanes);
        held.release();
        // Without this the passes of the wait below would start the remaining entries as soon as
        // the first lanes end.
        queue.clear();
        wait_until_no_lane_runs(queue, lanes, settings);
        EXPECT_EQ(lanes.running(), 0u);
    }
}

// Memory is ample in both cases and each lacks just one of the two conditions, so the missing one
// alone must keep the entry in the queue.
TEST(PrefetchLanes, NoLaneStartsBeforeTheStaticDataAndAMovingTriangleAreThere) {
    const ReadyForBuildingAhead ready;
    set_available_ram_query([] { return 1000.0; });
    struct Case {
        const char* name;
        bool static_data;
        std::size_t moving;
    };
    for (const Case c : {Case{"no static data", false, 1}, Case{"no moving triangle", true, 0}}) {
        SCOPED_TRACE(c.name);
        if (!c.static_data) clear_static_store();
        set_moving_triangles(c.moving);
        std::deque<PrefetchEntry> queue{cube_entry()};
        PrefetchLanes lanes;
        run_prefetch_lanes(queue, lanes, LaneSettings{.mode = SolverMode::Mid, .returned = {}, .build = {}});
        EXPECT_EQ(lanes.running(), 0u);
        EXPECT_EQ(queue.size(), 1u);
        // Puts back what the first case removed; otherwise the second case would lack both
        // conditions and prove nothing about the moving triangle.
        static_geometry_store().set(KeptStaticGeometry{std::make_shared<StaticGeometry>(), {}});
    }
}

TEST(PrefetchLanes, TheWorkerCapHoldsOnlyWhileWorkExists) {
    const ReadyForBuildingAhead ready;
    const ScopedEnv lanes_env("KESTRUM_PREFETCH_LANES", "3");
    set_available_ram_query([] { return 1000.0; });
    HeldBuilds held;
    const LaneSettings settings{.mode = SolverMode::Mid, .returned = {}, .build = held.build()};
    std::deque<PrefetchEntry> queue{cube_entry()};
    PrefetchLanes lanes;
    run_prefetch_lanes(queue, lanes, settings);
    held.wait_started(1);
    EXPECT_EQ(par_worker_cap(), 3u);  // a lane runs, nothing queued
    held.release();
    wait_until_no_lane_runs(queue, lanes, settings);
    // A pass with neither a running lane nor a queued entry, which must lift the cap; 0 stands for
    // no cap.
    run_prefetch_lanes(queue, lanes, settings);
    EXPECT_EQ(par_worker_cap(), 0u);
}

// A background static build whose thread holds its result until released.
struct HeldStaticBuild {
    // Shared with the thread, which holds its own copy, so the flag stays valid for as long as the
    // thread reads it.
    std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);

    // The thread fills the result before it waits, and a build without data leaves the inner
    // pointer null. The loop watches only the release flag and no stop token, so joining the
    // thread before the release would never end.
    StaticBuildHandle start(bool with_data) {
        auto result = std::make_shared<std::shared_ptr<StaticGeometry>>();
        std::jthread thread([result, with_data, release = release] {
            if (with_data) *result = std::make_shared<StaticGeometry>();
            while (!release->load()) std::this_thread::sleep_for(1ms);
        });
        return StaticBuildHandle(std::move(thread), std::move(result));
    }
};

bool pending_build_present() {
    auto slot = lock_static_build_handle();
    return slot.value().has_value();
}

// False also when the slot is empty, so a wait on it needs a deadline.
bool pending_build_finished() {
    auto slot = lock_static_build_handle();
    return slot.value() && slot.value()->finished();
}

// The answer says whether lanes could start now, not whether data was taken over: without a moving
// triangle it is false, yet the data still moves into the store and the slot is emptied.
TEST(PrefetchLanes, AFinishedStaticBuildIsTakenOverAndAnUnfinishedOneStays) {
    struct Case {
        const char* name;
        std::size_t moving;
        bool answer;
    };
    for (const Case c : {Case{"moving triangle cached", 1, true}, Case{"no moving triangle", 0, false}}) {
        SCOPED_TRACE(c.name);
        clear_static_store();
        set_moving_triangles(c.moving);
        HeldStaticBuild build;
        lock_static_build_handle().value().emplace(build.start(true));

        testing::internal::CaptureStdout();
        // The build has its data already but its thread still runs, so the call must neither wait
        // for it nor remove it from the slot.
        EXPECT_FALSE(take_over_static_for_prefetch());
        EXPECT_TRUE(pending_build_present());
        build.release->store(true);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!pending_build_finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(take_over_static_for_prefetch(), c.answer);
        const std::string console = testing::internal::GetCapturedStdout();

        // One line over both calls: the first, which found the build unfinished, printed nothing.
        EXPECT_EQ(count_of(console, "Animation geometry: static data taken over for building ahead\n"), 1);
        EXPECT_FALSE(pending_build_present());
        auto store = lock_static_split_store();
        EXPECT_TRUE(store.value().has_value() && store.value()->geometry);
    }
    // This test has no `ReadyForBuildingAhead` to undo its changes.
    clear_static_store();
    set_moving_triangles(0);
}

// The handle is removed although it brought nothing, so a later call does not meet the same empty
// result again. The moving triangle is present, which leaves the missing data as the only reason
// for the false answer.
TEST(PrefetchLanes, AFinishedBuildWithoutDataLeavesTheStoreEmpty) {
    clear_static_store();
    set_moving_triangles(1);
    HeldStaticBuild build;
    build.release->store(true);
    lock_static_build_handle().value().emplace(build.start(false));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pending_build_finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(take_over_static_for_prefetch());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(pending_build_present());
    EXPECT_FALSE(lock_static_split_store().value().has_value());
    set_moving_triangles(0);
}

// Wraps a fixed outcome as the lane's build, so a test chooses success or the exact error text
// without building any geometry.
LaneInput lane_with(PrefetchEntry entry, std::shared_ptr<ReturnedEntries> returned,
                    std::expected<void, std::string> outcome) {
    return LaneInput{.entry = std::move(entry),
                     .mode = SolverMode::Mid,
                     .has_floor = true,
                     .returned = std::move(returned),
                     .build = [outcome](const RunSettings&, SolverMode, bool) { return outcome; }};
}

TEST(PrefetchLanes, AnEntryWithoutABaseIsGivenBackUntilItsReturnsAreUsedUp) {
    // 299 ASCII bytes and a two-byte character across byte 300: the line stops before it.
    const std::string text = "prefetch: no previous position (" + std::string(267, 'x') + "\xC3\xA9" + " rest)";
    // The opening words take 32 bytes and the filler 267, so the character fills the bytes at
    // index 299 and 300, and a plain cut after 300 bytes would split it.
    ASSERT_EQ(text.substr(299, 2), "\xC3\xA9");
    const std::string cut = text.substr(0, 299);
    struct Case {
        std::uint32_t returns;
        bool given_back;
        std::string line;
    };
    // Only the first return prints the waiting line, so repeated attempts do not flood the
    // console. With 39 returns the entry goes back once more as its 40th; with 40 it is dropped,
    // and the text is printed uncut.
    const Case cases[] = {
        {0, true, "Animation geometry: build ahead waits for a base (" + cut + ")\n"},
        {39, true, ""},
        {40, false, "Animation geometry: not built ahead: " + text + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.returns);
        // The counter is global: the test sets a known start value and restores the old one at the
        // end of each case.
        const std::uint64_t pending = positions_pending_ahead().exchange(5);
        auto returned = std::make_shared<ReturnedEntries>();
        testing::internal::CaptureStdout();
        build_animation_geometry_ahead(lane_with(cube_entry(c.returns), returned, std::unexpected(text)));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        ASSERT_EQ(returned->entries.size(), c.given_back ? 1u : 0u);
        if (c.given_back) {
            EXPECT_EQ(returned->entries[0].value, c.returns + 1);
            EXPECT_EQ(returned->entries[0].run.mesh, cube_mesh());
        }
        // An entry given back is still pending, so the counter stays at 5; one that is dropped
        // counts down to 4.
        EXPECT_EQ(positions_pending_ahead().load(), c.given_back ? 5u : 4u);
        positions_pending_ahead().store(pending);
    }
}

TEST(PrefetchLanes, ABuiltOrFailedEntryIsNoLongerPending) {
    struct Case {
        const char* name;
        std::expected<void, std::string> outcome;
        const char* cpu_patch;
        std::string line_start;
        bool area;
    };
    // The last case fails for a reason other than a missing base, so it is not given back even
    // though it has no returns yet. It also has the CPU patch on, which shows that a failed build
    // leaves no area behind.
    const Case cases[] = {
        {"built", {}, nullptr, "Animation geometry: position built ahead in ", false},
        {"built with the CPU patch", {}, "1", "Animation geometry: position built ahead in ", true},
        {"other failure", std::unexpected(std::string("prefetch: no static data yet")), "1",
         "Animation geometry: not built ahead: prefetch: no static data yet\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv patch("KESTRUM_CPU_PATCH", c.cpu_patch);
        set_available_ram_query([] { return 12.34; });
        const std::uint64_t pending = positions_pending_ahead().exchange(2);
        auto returned = std::make_shared<ReturnedEntries>();
        testing::internal::CaptureStdout();
        build_animation_geometry_ahead(lane_with(cube_entry(), returned, c.outcome));
        const std::string console = testing::internal::GetCapturedStdout();
        set_available_ram_query({});

        // Searching backwards from position 0 can match only at the start of the text, so this
        // checks the prefix.
        EXPECT_EQ(console.rfind(c.line_start, 0), 0u) << console;
        if (c.outcome) {
            EXPECT_THAT(console, testing::MatchesRegex("Animation geometry: position built ahead in [0-9]+\\.[0-9]{2} s "
                                                       "\\([0-9]+ ready, 12\\.3 GB RAM free\\)\n"));
        }
        EXPECT_TRUE(returned->entries.empty());
        EXPECT_EQ(positions_pending_ahead().load(), 1u);
        positions_pending_ahead().store(pending);
        // The unit cube seen from the front: 1 m².
        const std::optional<double> area = take_frontal_area_ahead(mesh_content_hash_cached(*cube_mesh()), 1.0);
        // The cases share one mesh and scale. The third finds no area after the second stored one,
        // so taking an area must also remove it.
        EXPECT_EQ(area.has_value(), c.area);
        if (area) {
            EXPECT_NEAR(*area, 1.0, 0.05);
        }
    }
}

// The counter goes from 10 to 7 for the three queued entries, then to 5 for one queued and one
// given back, and to 4 when a late lane ends.
TEST(PrefetchLanes, TheEndOfARunTakesItsWaitingEntriesOffTheCounter) {
    const std::uint64_t pending = positions_pending_ahead().exchange(10);
    std::deque<PrefetchEntry> queue{cube_entry(), cube_entry(), cube_entry()};
    ReturnedEntries returned;
    drop_prefetch_work(queue, returned);
    EXPECT_EQ(positions_pending_ahead().load(), 7u);
    EXPECT_TRUE(queue.empty());

    // A lane that gives its entry back after the end drops it and counts it down itself.
    auto closed = std::make_shared<ReturnedEntries>();
    queue.push_back(cube_entry());
    closed->entries.push_back(cube_entry(1));
    drop_prefetch_work(queue, *closed);
    EXPECT_EQ(positions_pending_ahead().load(), 5u);
    testing::internal::CaptureStdout();
    // With no returns used, this error would normally put the entry back into the list. The list
    // was closed by the drop above, so the entry is discarded and counted down here, as nobody
    // would collect it any more.
    build_animation_geometry_ahead(
        lane_with(cube_entry(), closed, std::unexpected(std::string("prefetch: no previous position (L0)"))));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(closed->entries.empty());
    EXPECT_EQ(positions_pending_ahead().load(), 4u);
    positions_pending_ahead().store(pending);
}

}  // namespace
}  // namespace kestrum
