/*
 * Bounds the force history by dropping every second record in place once it passes the limit, so
 * older stretches become coarser with each thinning.
 */
#include "app/sim/run_stats.hpp"

namespace kestrum {

std::size_t append_force_sample(std::vector<ForceSample>& history, const ForceSample& sample) {
    history.push_back(sample);
    if (history.size() <= kForceHistoryLimit) return 0;
    std::size_t kept = 0;
    // The write index never overtakes the read index. From 20001 records, 10001 stay, the newest
    // at index 20000 among them, and 10000 are dropped.
    for (std::size_t i = 0; i < history.size(); i += 2) history[kept++] = history[i];
    const std::size_t dropped = history.size() - kept;
    history.resize(kept);
    return dropped;
}

}  // namespace kestrum
