#include "app/sim/prefetch_lanes.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "amr/model_config.hpp"
#include "app/sim/solver_handle.hpp"
#include "core/console_output.hpp"
#include "core/diagnostic_logs.hpp"
#include "core/elapsed.hpp"
#include "core/fatal_error.hpp"
#include "core/floor_kind.hpp"
#include "core/par.hpp"
#include "core/shared_state.hpp"
#include "core/utf8.hpp"
#include "platform/private_files.hpp"
#include "refine/ahead/mesh_content_hash.hpp"
#include "refine/ahead/prefetch_stock.hpp"
#include "refine/ahead/static_geometry.hpp"
#include "refine/levels/refinement_geometry.hpp"

namespace kestrum {
namespace {

// An entry given back this often is given up at its next failure.
constexpr std::uint32_t kMaxReturns = 40;
// Bytes of a failure text in the line that says a lane waits for a base.
constexpr std::size_t kWaitTextBytes = 300;

std::function<double()>& ram_query() {
    static std::function<double()> query;
    return query;
}

double system_ram_gb() {
    const std::optional<platform::PhysicalMemory> memory = platform::physical_memory_status();
    if (!memory) return std::numeric_limits<double>::infinity();
    return static_cast<double>(memory->available_bytes) / 1e9;
}

bool geometry_cache_has_moving_triangle() {
    auto cache = lock_geometry_cache();
    if (cache.poisoned()) return false;
    const auto& moved = cache.value().moved_triangles;
    return moved && !moved->empty();
}

bool static_store_holds_data() {
    auto store = lock_static_split_store();
    return !store.poisoned() && store.value() && store.value()->geometry;
}

// With the store empty: a background build that has ended moves into it. True when it
// brought static data.
bool take_over_finished_static_build() {
    auto pending = lock_static_build_handle();
    if (pending.poisoned() || !pending.value() || !pending.value()->finished()) return false;
    StaticBuildHandle handle = std::move(*pending.value());
    pending.value().reset();
    std::shared_ptr<StaticGeometry> built = handle.join();
    if (!built) return false;
    std::optional<KeptStaticGeometry> older;
    {
        auto store = lock_static_split_store();
        if (store.poisoned()) return false;
        older = std::exchange(store.value(), KeptStaticGeometry{std::move(built), std::chrono::steady_clock::now()});
    }
    print_text("Animation geometry: static data taken over for building ahead\n");
    return true;
}

// The lane's flag and its entry in the builds in flight, undone also when the build throws,
// so that no waiter is left waiting for a build that has gone.
class BuildAheadScope {
public:
    explicit BuildAheadScope(std::uint64_t hash) : hash_(hash) {
        begin_build_ahead(hash_);
        set_building_ahead(true);
    }
    ~BuildAheadScope() {
        set_building_ahead(false);
        end_build_ahead(hash_);
    }
    BuildAheadScope(const BuildAheadScope&) = delete;
    BuildAheadScope& operator=(const BuildAheadScope&) = delete;

private:
    std::uint64_t hash_;
};

std::expected<void, std::string> build_position(const LaneInput& input) {
    if (input.build) return input.build(input.entry.run, input.mode, input.has_floor);
    // The levels that come back are released at once: the position went into the stock.
    auto built = build_model_geometry(input.entry.run, input.mode, input.has_floor, process_refinement_options());
    if (!built) return std::unexpected(std::move(built.error()));
    return {};
}

std::expected<void, std::string> build_position_guarded(const LaneInput& input, std::uint64_t hash) {
    const BuildAheadScope scope(hash);
    try {
        return build_position(input);
    } catch (const FatalError&) {
        throw;  // reaches the process's error report
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

void store_frontal_area_ahead(const RunSettings& run) {
    auto area = run_frontal_area(run);
    if (!area) return;
    put_frontal_area_ahead(FrontalAreaAhead{mesh_content_hash_cached(*run.mesh), run.axes.unit_scale, *area});
}

// Gives the entry back for a later try; false when the run has ended and it is dropped.
bool return_entry(ReturnedEntries& returned, const PrefetchEntry& entry) {
    std::lock_guard lock(returned.mutex);
    if (returned.closed) return false;
    returned.entries.push_back(PrefetchEntry{entry.run, entry.value + 1});
    return true;
}

}  // namespace

std::atomic<std::uint64_t>& positions_pending_ahead() {
    static std::atomic<std::uint64_t> counter{0};
    return counter;
}

void lower_positions_pending(std::uint64_t count) {
    std::atomic<std::uint64_t>& counter = positions_pending_ahead();
    std::uint64_t now = counter.load(std::memory_order_relaxed);
    // Released: a lane counts its entry down as its last use of what it shares, so whoever
    // sees the count fall may change what the lane read.
    while (!counter.compare_exchange_weak(now, now > count ? now - count : 0, std::memory_order_release,
                                          std::memory_order_relaxed)) {
    }
}

std::uint64_t prefetch_count() { return env_unsigned("KESTRUM_PREFETCH").value_or(4); }

bool take_over_static_for_prefetch() {
    const bool held = static_store_holds_data() || take_over_finished_static_build();
    return held && geometry_cache_has_moving_triangle();
}

double available_ram_gb() {
    const std::function<double()>& query = ram_query();
    return query ? query() : system_ram_gb();
}

void set_available_ram_query(std::function<double()> query) { ram_query() = std::move(query); }

void build_animation_geometry_ahead(LaneInput input) {
    const MonotonicInstant t0 = std::chrono::steady_clock::now();
    const PrefetchEntry& entry = input.entry;
    const std::uint64_t hash = mesh_content_hash_cached(*entry.run.mesh);
    const std::expected<void, std::string> built = build_position_guarded(input, hash);

    if (built) {
        if (env_var_present("KESTRUM_CPU_PATCH")) store_frontal_area_ahead(entry.run);
        print_text(fmt::format("Animation geometry: position built ahead in {:.2f} s ({} ready, {:.1f} GB RAM free)\n",
                               seconds_since(t0, std::chrono::steady_clock::now()), prefetch_stock_len(),
                               available_ram_gb()));
    } else if (built.error().find("no previous position") != std::string::npos && entry.value < kMaxReturns) {
        if (entry.value == 0) {
            print_text(fmt::format("Animation geometry: build ahead waits for a base ({})\n",
                                   utf8_prefix(built.error(), kWaitTextBytes)));
        }
        // Still pending: the loop queues it again once a new base may exist.
        if (input.returned && return_entry(*input.returned, entry)) return;
    } else {
        print_text(fmt::format("Animation geometry: not built ahead: {}\n", built.error()));
    }
    lower_positions_pending(1);
}

void PrefetchLanes::reap_finished() {
    std::erase_if(lanes_, [](Lane& lane) {
        if (!lane.finished->load(std::memory_order_acquire)) return false;
        lane.thread.join();
        return true;
    });
}

void PrefetchLanes::start(LaneInput input) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([input = std::move(input), finished]() mutable {
        // Set also when a fatal error leaves the body, so the thread is joined, not waited on.
        struct MarkFinished {
            std::atomic<bool>& flag;
            ~MarkFinished() { flag.store(true, std::memory_order_release); }
        } mark{*finished};
        build_animation_geometry_ahead(std::move(input));
    });
    lanes_.push_back(Lane{std::move(thread), std::move(finished)});
}

void PrefetchLanes::leave_running() {
    reap_finished();
    for (Lane& lane : lanes_) leave_worker_thread(std::move(lane.thread), std::move(lane.finished));
    lanes_.clear();
}

void run_prefetch_lanes(std::deque<PrefetchEntry>& queue, PrefetchLanes& lanes, const LaneSettings& settings) {
    lanes.reap_finished();
    const bool work = !queue.empty() || lanes.running() != 0;
    set_par_worker_cap(work ? env_unsigned("KESTRUM_PREFETCH_LANES").value_or(0) : 0);
    const double lane_gb = env_number("KESTRUM_PREFETCH_GB").value_or(2.5);
    while (lanes.running() < prefetch_count() && !queue.empty() && take_over_static_for_prefetch() &&
           available_ram_gb() >= static_cast<double>(lanes.running() + 1) * lane_gb + 2.0) {
        PrefetchEntry entry = std::move(queue.front());
        queue.pop_front();
        const bool floor_on = has_floor(entry.run.tunnel.floor);
        lanes.start(LaneInput{.entry = std::move(entry),
                              .mode = settings.mode,
                              .has_floor = floor_on,
                              .returned = settings.returned,
                              .build = settings.build});
    }
}

void drop_prefetch_work(std::deque<PrefetchEntry>& queue, ReturnedEntries& returned) {
    std::uint64_t dropped = queue.size();
    queue.clear();
    std::vector<PrefetchEntry> given_back;
    {
        std::lock_guard lock(returned.mutex);
        returned.closed = true;
        given_back.swap(returned.entries);
    }
    dropped += given_back.size();
    lower_positions_pending(dropped);
}

}  // namespace kestrum
