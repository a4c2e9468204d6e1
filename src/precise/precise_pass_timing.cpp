/*
 * Keeps the timestamp queries of a run and turns them into milliseconds per pass label. The passes
 * are recorded elsewhere by adding a label for each stamp pair; the label list then sets how many
 * stamps are resolved and which stamps belong to which name. For each submission the resolve step
 * goes into the encoder before it is finished, and the collect step runs after the submission and
 * hands the stamps to the accumulate step, which empties the list for the next round.
 */
#include "precise/precise_pass_timing.hpp"

#include <algorithm>
#include <cstring>

#include "gpu/readback.hpp"
#include "precise/precise_env.hpp"

namespace kestrum {

std::optional<PreciseTiming> precise_timing_new(const gpu::Device& device, const gpu::Queue& queue) {
    if (!precise_env("KESTRUM_PROFILE_PASSES")) return std::nullopt;
    if (!device.features().contains(gpu::Feature::TimestampQuery)) return std::nullopt;
    constexpr std::uint64_t bytes = std::uint64_t{PreciseTiming::kQueries} * 8;
    PreciseTiming timing;
    timing.queries = device.create_query_set({"Precise base timing", gpu::QueryType::Timestamp, PreciseTiming::kQueries});
    using namespace gpu::BufferUsage;
    timing.resolve = device.create_buffer({"timing resolve", bytes, QUERY_RESOLVE | COPY_SRC});
    timing.read = device.create_buffer({"timing read", bytes, MAP_READ | COPY_DST});
    timing.period_ns = queue.get_timestamp_period();
    return timing;
}

void precise_timing_resolve(const PreciseTiming& timing, gpu::CommandEncoder& encoder) {
    // Only the recorded pairs are resolved and copied: three passes make 6 queries and 48 bytes.
    const auto queries = static_cast<std::uint32_t>(2 * timing.labels.size());
    if (queries == 0) return;
    encoder.resolve_query_set(timing.queries, 0, queries, timing.resolve, 0);
    encoder.copy_buffer_to_buffer(timing.resolve, 0, timing.read, 0, std::uint64_t{queries} * 8);
}

void precise_timing_collect(PreciseTiming& timing, const gpu::Device& device) {
    if (timing.labels.empty()) return;
    // The whole buffer is read, so stamps of an earlier submission may follow the current ones;
    // the label count keeps them out of the totals.
    const auto bytes = gpu::read_buffer_blocking(device, {timing.read, 0, timing.read.size()});
    if (!bytes) return;
    std::vector<std::uint64_t> stamps(bytes->size() / 8);
    std::memcpy(stamps.data(), bytes->data(), stamps.size() * 8);
    precise_timing_accumulate(timing, stamps);
}

void precise_timing_accumulate(PreciseTiming& timing, std::span<const std::uint64_t> stamps) {
    const std::vector<std::string> labels = std::move(timing.labels);
    // A moved-from vector has no promised content, so it is emptied explicitly.
    timing.labels.clear();
    for (std::size_t k = 0; k < labels.size() && 2 * k + 1 < stamps.size(); ++k) {
        const std::uint64_t begin = stamps[2 * k];
        const std::uint64_t end = stamps[2 * k + 1];
        // The stamps are unsigned, and a reversed pair would wrap to a huge time without this
        // test.
        const std::uint64_t ticks = end < begin ? 0 : end - begin;
        // The period is in nanoseconds per tick: 50000 ticks of 10 ns give 0.5 ms.
        const double ms = static_cast<double>(timing.period_ns) * static_cast<double>(ticks) * 1e-6;
        auto total = std::find_if(timing.totals.begin(), timing.totals.end(),
                                  [&](const PreciseTimingTotal& t) { return t.label == labels[k]; });
        if (total == timing.totals.end()) {
            timing.totals.push_back({labels[k], ms, 1});
        } else {
            total->milliseconds += ms;
            ++total->count;
        }
    }
}

}  // namespace kestrum
