#include "app/shell/vram.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace kestrum {
namespace {

struct MemoryFigures {
    std::mutex lock;
    GpuMemoryQuery query;
    std::optional<double> detected_gb;
};

MemoryFigures& figures() {
    static MemoryFigures state;
    return state;
}

}  // namespace

void set_gpu_memory_query(GpuMemoryQuery query) {
    std::lock_guard guard(figures().lock);
    figures().query = std::move(query);
}

std::optional<GpuMemoryFigures> query_gpu_memory() {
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

double gpu_memory_budget(double user_limit_gb) {
    const double limit = user_limit_gb > 0.0 ? user_limit_gb : 0.0;
    std::optional<double> figure;
    if (const auto live = query_gpu_memory()) {
        figure = static_cast<double>(live->budget) / 1e9;
    } else {
        figure = detected_gpu_memory_gb();
    }
    if (!figure) return limit > 0.0 ? limit : 8.0;
    const double budget = std::max(*figure - 0.5, 0.5);
    return limit > 0.0 ? std::min(budget, limit) : budget;
}

}  // namespace kestrum
