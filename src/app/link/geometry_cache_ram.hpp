#pragma once
// Where an animation's memory goes: the scene's source model, the job's rest triangles and
// posed copies, and the solver side's geometry caches, each printed with its size so that a
// memory problem during an animation can be traced to its owner. Off unless KESTRUM_RAM_LOG.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/link/animation_job.hpp"
#include "refine/ahead/static_geometry.hpp"
#include "refine/levels/refinement_geometry.hpp"

namespace kestrum {

struct AppState;

struct RamPart {
    std::string label;
    std::uint64_t bytes = 0;
};

// The scene's and the job's parts, in the order they are printed; the scene's lines only
// when it holds a source model. Sizes from reserved capacities.
std::vector<RamPart> animation_ram_parts(const AppState& app, const AnimationJob& job);

// The geometry cache's parts: one "empty" line, or its moving triangles, masks and links,
// and normals.
std::vector<RamPart> geometry_cache_ram_parts(const LastGeometry& cache);

// The bytes the kept static geometry holds, its per-level normal maps with their slots.
std::uint64_t static_split_bytes(const StaticGeometry& geometry);

// With KESTRUM_RAM_LOG: the memory line for `text`, then every part, one store lock at a
// time; a store abandoned by a failing holder is left out.
void log_geometry_cache_ram(const AppState& app, const AnimationJob& job, std::string_view text);

}  // namespace kestrum
