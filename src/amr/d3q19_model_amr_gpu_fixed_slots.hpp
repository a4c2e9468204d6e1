#pragma once
// The in-place update of a running multi-level model built with fixed record slots for its
// moving parts: every level's new geometry is diffed against the current one (with the
// finest level's SA wall distances, in parallel), checked against the reserved sweep, the
// open domain faces and the wall-list capacities before anything is written, then patched
// into the level buffers, its new fluid cells refilled, its bulk bits and impulse slots reset,
// remapped onto the fixed slots (in parallel) and its wall lists rewritten.
#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "amr/amr_model.hpp"
#include "core/floor_kind.hpp"
#include "refine/levels/refinement_geometry.hpp"

namespace kestrum {

// True: applied; false: not possible in place (a line on standard output says why, nothing
// was written). `geometry`: one level per model level, coarse first.
std::expected<bool, std::string> amr_update_fixed_slots(AmrModel& model, std::span<const LevelGeometry> geometry);

// Lays every level's new geometry onto its fixed slots, one worker per level; the error of
// the lowest failing level.
std::expected<void, std::string> remap_slots_parallel(std::vector<LevelBuildRecord>& records,
                                                      std::span<const SlotLayout> layouts,
                                                      std::span<const LevelGeometry> geometry);

// "CPU PATCH   {label} N ms" for the phase just ended when timing is on; restarts the timer.
void print_patch_phase_time(bool timing, std::chrono::steady_clock::time_point& timer, std::string_view label);

// Whether a changed cell of level 0 at (x, y, z) lies on a face where the domain is open.
struct DomainFaces {
    std::uint8_t closed_tunnel = 0;
    FloorKind floor_kind = FloorKind::none;
    std::uint8_t symmetry_touch = 0;  // of the new geometry
};
bool on_open_domain_face(const std::array<std::uint64_t, 3>& cell, const std::array<std::uint32_t, 3>& dims,
                         DomainFaces faces);

}  // namespace kestrum
