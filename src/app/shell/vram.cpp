/*
 * Keeps one process-wide record of GPU memory figures behind a mutex and turns those figures, or
 * the system memory's, into budgets in GB. `detect_gpu_memory` fills the record once the adapter
 * is known: IDs first, then the detected size, then a live reader wrapped so that its answers are
 * reused. `gpu_memory_budget` goes the other way, asking the live reader, then the detected size,
 * then falling back to the user limit.
 */
#include "app/shell/vram.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/memory_status.hpp"

namespace kestrum {
namespace {

struct MemoryFigures {
    std::mutex lock;
    GpuMemoryQuery query;
    std::optional<double> detected_gb;
    std::optional<PciIds> ids;
};

MemoryFigures& figures() {
    // Built on the first call, so the record exists whichever function is used first.
    static MemoryFigures state;
    return state;
}

}  // namespace

void set_gpu_memory_query(GpuMemoryQuery query) {
    std::lock_guard guard(figures().lock);
    figures().query = std::move(query);
}

std::optional<GpuMemoryFigures> query_gpu_memory() {
    // The reader is copied under the lock and called after its release: it may be slow, and one
    // that used these functions itself would otherwise lock the same mutex twice.
    GpuMemoryQuery query;
    {
        std::lock_guard guard(figures().lock);
        query = figures().query;
    }
    if (!query) return std::nullopt;
    return query();
}

std::optional<double> detected_gpu_memory_gb() {
    std::lock_guard guard(figures().lock);
    return figures().detected_gb;
}

void set_detected_gpu_memory_gb(double gb) {
    std::lock_guard guard(figures().lock);
    if (!figures().detected_gb) figures().detected_gb = gb;
}

void clear_detected_gpu_memory() {
    std::lock_guard guard(figures().lock);
    figures().detected_gb.reset();
}

double gpu_memory_budget(double user_limit_gb) {
    const double limit = user_limit_gb > 0.0 ? user_limit_gb : 0.0;
    std::optional<double> figure;
    if (const auto live = query_gpu_memory()) {
        figure = static_cast<double>(live->budget) / 1e9;
    } else {
        figure = detected_gpu_memory_gb();
    }
    if (!figure) return limit > 0.0 ? limit : 8.0;
    // A live budget of 8e9 bytes gives 7.5, which a limit of 6 lowers to 6; a figure of 0.8 gives
    // the floor of 0.5. The limit is applied last, so one below the floor still wins.
    const double budget = std::max(*figure - 0.5, 0.5);
    return limit > 0.0 ? std::min(budget, limit) : budget;
}

std::optional<PciIds> gpu_pci_ids() {
    std::lock_guard guard(figures().lock);
    return figures().ids;
}

void set_gpu_pci_ids(PciIds ids) {
    std::lock_guard guard(figures().lock);
    if (!figures().ids) figures().ids = ids;
}

void detect_gpu_memory(PciIds ids) {
    set_gpu_pci_ids(ids);
    // Read back because the first IDs win: a second call with another adapter goes on measuring
    // the first one.
    const PciIds kept = *gpu_pci_ids();
    if (const auto bytes = platform::device_local_memory_bytes(kept.vendor, kept.device))
        set_detected_gpu_memory_gb(static_cast<double>(*bytes) / 1e9);
    // Other programs change the live budget, so it is read again once a second.
    const GpuMemoryQuery read = [kept]() -> std::optional<GpuMemoryFigures> {
        const auto live = platform::gpu_memory_budget_bytes(kept.vendor, kept.device);
        if (!live) return std::nullopt;
        return GpuMemoryFigures{live->budget, live->usage};
    };
    set_gpu_memory_query(reused_budget_reading(read, std::chrono::seconds(1), [] { return std::chrono::steady_clock::now(); }));
}

GpuMemoryQuery reused_budget_reading(GpuMemoryQuery read, std::chrono::steady_clock::duration life,
                                     std::function<std::chrono::steady_clock::time_point()> now) {
    struct Reading {
        std::mutex lock;
        std::optional<GpuMemoryFigures> figures;
        std::optional<std::chrono::steady_clock::time_point> taken;
    };
    // `query_gpu_memory` copies the installed function on each call, so the reading is shared
    // between copies; held by value, it would be lost with each copy, and the mutex could not be
    // copied at all.
    auto reading = std::make_shared<Reading>();
    return [read = std::move(read), life, now = std::move(now), reading]() -> std::optional<GpuMemoryFigures> {
        std::lock_guard guard(reading->lock);
        const auto at = now();
        const bool fresh = reading->taken && at - *reading->taken < life;
        // An empty answer is kept for good, even when it follows earlier good ones; only an answer
        // with figures expires.
        if (reading->taken && (fresh || !reading->figures)) return reading->figures;
        // Read with the lock held, so callers arriving meanwhile wait and share this answer. Its
        // age counts from before the read.
        reading->figures = read();
        reading->taken = at;
        return reading->figures;
    };
}

double ram_budget_for(std::optional<std::pair<std::uint64_t, std::uint64_t>> total_and_available,
                      double user_limit_gb) {
    const double limit = user_limit_gb > 0.0 ? user_limit_gb : 0.0;
    if (!total_and_available) return limit > 0.0 ? limit : 8.0;
    const double total = static_cast<double>(total_and_available->first) / 1e9;
    const double available = static_cast<double>(total_and_available->second) / 1e9;
    // With 16 GB in total, 10 available gives 9, 15.5 available gives 14 by the bound on the
    // total, and 1.5 available gives the floor of 1.
    const double budget = std::max(std::min(available - 1.0, total - 2.0), 1.0);
    return limit > 0.0 ? std::min(budget, limit) : budget;
}

double ram_budget(double user_limit_gb) {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> figures;
    if (const auto memory = platform::system_memory()) figures = std::pair{memory->total, memory->available};
    return ram_budget_for(figures, user_limit_gb);
}

}  // namespace kestrum
