/*
 * Two thread bodies build from an input they own and hand back one variant: a whole model, a bare
 * geometry or a failure text. Both get level geometry from the same plan builder, and both can add
 * a frontal area that is first looked up by hash and computed on a miss. They differ in where that
 * hash comes from: one asks for the mesh's content hash, the other is handed a key. Each publishes
 * its elapsed time in a shared atomic before returning, after a failure as well.
 */
#include "amr/build_ahead.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "amr/model_config.hpp"
#include "core/diagnostic_logs.hpp"
#include "core/prepare_timing.hpp"
#include "core/shared_state.hpp"
#include "refine/ahead/mesh_content_hash.hpp"

namespace kestrum {

namespace {

// Truncates to whole microseconds, and the atomic keeps the latest build's time, whichever of the
// two bodies stored it last.
void store_prepare_time(MonotonicInstant start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    last_prepare_micros.store(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
}

// The frontal area stored ahead under `hash`, or computed when there is none; absent when
// the computation fails.
void add_frontal_area(AheadGeometry& geometry, const RunSettings& settings, std::uint64_t hash,
                      bool trace) {
    // The lookup needs the unit scale beside the hash, since the same mesh at another scale has
    // another area in square metres.
    if (const auto stored = take_frontal_area_ahead(hash, settings.axes.unit_scale)) {
        if (trace) pose_trace("prepare area ahead hit");
        geometry.area_present = true;
        geometry.area_m2 = *stored;
        return;
    }
    auto area = run_frontal_area(settings);
    if (trace) pose_trace("prepare area computed (miss)");
    // A failed computation is no build failure: the levels are still returned, with `area_present`
    // false and `area_m2` left at 0.
    geometry.area_present = area.has_value();
    if (area) geometry.area_m2 = *area;
}

// The flag the builders take: the floor is on.
bool has_floor_flag(const RunSettings& settings) { return has_floor(settings.tunnel.floor); }

// The run check, the plan and every level, with the factors as they stand now.
std::expected<std::vector<LevelGeometry>, std::string> levels_of(const AheadRun& run) {
    return build_model_geometry(run.settings, run.mode, has_floor_flag(run.settings), process_refinement_options());
}

}  // namespace

AheadResult prepare_geometry_ahead(PrepareAheadInput input) {
    const MonotonicInstant start = std::chrono::steady_clock::now();
    log_ram_usage(fmt::format("prepare start (room {})", input.room));
    pose_trace("prepare start");
    const RunSettings& settings = input.run.settings;
    AheadResult result = AheadFailed{};
    // `room` alone is not enough. A wanted area forces the geometry branch, because the
    // whole-model result has no place for one.
    if (input.room && !input.want_area) {
        auto model = build_model(std::nullopt, std::move(input.update_snapshot), process_refinement_options(),
                                 input.device, input.queue, settings, nullptr, has_floor_flag(settings),
                                 input.run.mode);
        if (model) {
            result = std::move(*model);
        } else {
            result = AheadFailed{std::move(model.error())};
        }
    } else if (auto levels = levels_of(input.run); !levels) {
        result = AheadFailed{std::move(levels.error())};
    } else {
        pose_trace("prepare geometry done");
        AheadGeometry geometry;
        geometry.levels = std::move(*levels);
        // The levels are moved into `geometry` first, and the hash is requested only when an area
        // is wanted, so a plain geometry build skips that work.
        if (input.want_area) add_frontal_area(geometry, settings, mesh_content_hash_cached(*settings.mesh), true);
        result = std::move(geometry);
    }
    store_prepare_time(start);
    log_ram_usage("prepare done");
    pose_trace("prepare done");
    return result;
}

AheadResult build_spec_ahead(SpecAheadInput input) {
    const MonotonicInstant start = std::chrono::steady_clock::now();
    const RunSettings& settings = input.run.settings;
    AheadResult result = AheadFailed{};
    if (auto levels = levels_of(input.run); !levels) {
        result = AheadFailed{std::move(levels.error())};
    } else {
        AheadGeometry geometry;
        geometry.levels = std::move(*levels);
        // The key stands for the mesh content hash: the mesh is never hashed here.
        add_frontal_area(geometry, settings, input.key, false);
        result = std::move(geometry);
    }
    store_prepare_time(start);
    pose_trace("spec done");
    return result;
}

}  // namespace kestrum
