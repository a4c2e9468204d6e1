/*
 * Steps a model and turns the elapsed time into an update rate. time_model cuts the run into
 * batches, and advance_model cuts each batch again at the soft start's slices.
 */
#include "support/single_grid_timing.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "lbm/d3q19_model_step.hpp"
#include "lbm/soft_start.hpp"

namespace kestrum::bench {

bool advance_model(D3q19Model& model, std::uint32_t steps) {
    std::uint32_t left = steps;
    while (left > 0) {
        std::uint32_t chunk = left;
        // Asked afresh for each chunk, since stepping can change the answer. With 10 steps left
        // and a slice of 4, the chunk is 4; without a slice it is all 10.
        if (const auto slice = soft_start_slice_steps(model.soft_start))
            chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, *slice));
        if (auto stepped = step_uniform_model(model, chunk); !stepped) {
            fmt::print(stderr, "step {}: {}\n", model.step, stepped.error());
            return false;
        }
        left -= chunk;
    }
    return true;
}

std::optional<double> time_model(D3q19Model& model, std::uint32_t steps, std::uint32_t batch) {
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t done = 0; done < steps;) {
        const std::uint32_t request = std::min(batch, steps - done);
        if (!advance_model(model, request)) return std::nullopt;
        done += request;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Zero steps give 0.0, which keeps nullopt for a failed step.
    return steps > 0 && seconds > 0 ? static_cast<double>(model.cells) * steps / seconds / 1e6 : 0.0;
}

}  // namespace kestrum::bench
