#pragma once
// Lanes that build the coming positions of an animation ahead: worker threads that build
// the refinement geometry of each announced position into the stock of positions prepared
// ahead, so that a swap takes it from there instead of building it on the solver thread.
// The solver loop starts them within the free memory once the animated model's static
// data is ready.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "amr/run_settings.hpp"
#include "core/solver_mode.hpp"

namespace kestrum {

// An announced position waiting for a lane; `value` counts how often a lane gave it back.
struct PrefetchEntry {
    RunSettings run;
    std::uint32_t value = 0;
};

// Entries the lanes give back; a swap in place puts them in front of the queue again. Once
// the run has ended the list is closed: a lane then drops its entry instead.
struct ReturnedEntries {
    std::mutex mutex;
    std::vector<PrefetchEntry> entries;
    bool closed = false;
};

// Process-wide: one for every announced position from its queuing until a lane has built
// it or given it up (or the run that queued it has ended).
std::atomic<std::uint64_t>& positions_pending_ahead();
// Lowers the counter by `count`, never below 0.
void lower_positions_pending(std::uint64_t count);

// The most lanes that may run at once: KESTRUM_PREFETCH as an unsigned decimal, 4 when it
// is unset or does not parse.
std::uint64_t prefetch_count();

// Moves a finished background static build into the static geometry store when the store
// is empty; true when the store then holds static data and the geometry cache holds at
// least one moving triangle, so that a position can be built ahead now.
bool take_over_static_for_prefetch();

// Available physical memory in units of 1e9 bytes; +infinity when the system does not say.
double available_ram_gb();
// Replaces the reading of available_ram_gb (an empty function restores the system's).
void set_available_ram_query(std::function<double()> query);

// Builds the levels of one position; the default is the run's model configuration, which
// on a lane stores the position in the stock.
using LaneBuild = std::function<std::expected<void, std::string>(const RunSettings&, SolverMode, bool has_floor)>;

// What one lane owns.
struct LaneInput {
    PrefetchEntry entry;
    SolverMode mode = SolverMode::Fast;
    bool has_floor = false;
    std::shared_ptr<ReturnedEntries> returned;
    LaneBuild build;  // empty: the model configuration
};

// The thread body of a lane: builds the entry's position and reports it; an entry whose
// previous position does not exist yet goes back to the returned entries (up to 40 times).
void build_animation_geometry_ahead(LaneInput input);

// The running lanes of one run. Lanes still running when it goes are left to the list of
// threads left running, which joins them once they end.
class PrefetchLanes {
public:
    PrefetchLanes() = default;
    PrefetchLanes(const PrefetchLanes&) = delete;
    PrefetchLanes& operator=(const PrefetchLanes&) = delete;
    ~PrefetchLanes() { leave_running(); }

    // Joins the lanes that have ended, without waiting for the others.
    void reap_finished();
    std::size_t running() const { return lanes_.size(); }
    void start(LaneInput input);
    void leave_running();

private:
    struct Lane {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::vector<Lane> lanes_;
};

// What the loop passes on to every lane it starts.
struct LaneSettings {
    SolverMode mode = SolverMode::Fast;
    std::shared_ptr<ReturnedEntries> returned;
    LaneBuild build;
};

// One pass of the loop's lane step: finished lanes reaped, the parallel-work cap set to
// KESTRUM_PREFETCH_LANES while work exists (else no cap), and lanes started for the front
// entries while fewer than prefetch_count run, the static data is ready and
// (running + 1) × KESTRUM_PREFETCH_GB (2.5) + 2 GB of memory are free.
void run_prefetch_lanes(std::deque<PrefetchEntry>& queue, PrefetchLanes& lanes, const LaneSettings& settings);

// At the end of a run: closes the returned list and takes the entries still queued or
// returned off the pending counter; running lanes count their own entries down.
void drop_prefetch_work(std::deque<PrefetchEntry>& queue, ReturnedEntries& returned);

}  // namespace kestrum
