#pragma once
// One complete Fast or Mid D3Q19 step on the processor, cell by cell, with the same
// rules as the GPU kernels: pull streaming with the floor, symmetry and closed-tunnel
// mirrors, interpolated bounce-back with the moving-wall correction, floor shear,
// inflow and closed faces, the outlet, the collision, the outlet sponge and the round
// trip through the 16-bit storage code. The GPU checks compare against it.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/floor_kind.hpp"
#include "lbm/d3q19.hpp"
#include "lbm/wall_kinematics.hpp"

namespace kestrum {

// The parts of a level's geometry the step reads, borrowed from the caller's record.
struct CpuReferenceGeometry {
    std::span<const std::uint32_t> mask;        // 0 fluid, 1 solid, v ≥ 2 boundary record v − 2
    std::span<const std::uint8_t> solid;        // 1 where mask = 1
    std::span<const float> link_fractions;      // 27 per boundary record
    std::span<const std::pair<std::uint32_t, std::uint32_t>> cell_normal;  // first: wall normal
    bool symmetry = false;
    bool floor = false;
};

// Face-scaled Smagorinsky constant of the Mid model.
struct FaceScaleSetting {
    bool enabled = false;
    bool floor = false;
    bool symmetry = false;
};

struct CpuReferenceInputs {
    GridDims dims;
    CpuReferenceGeometry geometry;
    std::span<const D3q19Populations> populations;  // post-collision, previous step
    std::span<const PackedField> fields;            // previous step
    double tau0 = 0.6;
    float inflow_speed = 0.0f;
    bool mid = false;
    FloorKind floor_kind = FloorKind::none;  // a wall-law floor moves with U when moving
    std::uint8_t closed_tunnel = 0;  // 1: top, sides (and bottom without floor) mirror
    std::span<const ModelWheel> wheels;
    float sponge_width = 1.0f;
    std::optional<std::span<const std::uint32_t>> skip;  // nonzero: cell covered by another grid
    std::optional<FaceScaleSetting> face_scale;
    std::optional<std::span<const std::uint32_t>> eddy;  // binary16 eddy viscosity, two a word
};

struct CpuCellResult {
    PackedField field;
    D3q19Populations populations{};
    Vec3f impulse{};
};

struct CpuReferenceOutputs {
    std::vector<D3q19Populations> populations;
    std::vector<PackedField> fields;
    std::vector<Vec3f> impulses;
};

inline constexpr std::string_view kCpuReferencePanic = "CPU reference thread panicked";

// One worker below 4096 cells, else one per processor within the process's worker cap.
std::expected<CpuReferenceOutputs, std::string> run_cpu_reference_threads(
    const CpuReferenceInputs& inputs);

// The same step over an explicit number of workers; results do not depend on it.
std::expected<CpuReferenceOutputs, std::string> run_cpu_reference_workers(
    const CpuReferenceInputs& inputs, std::size_t workers);

std::expected<std::vector<CpuCellResult>, std::string> cpu_reference_chunk(
    const CpuReferenceInputs& inputs, std::size_t first, std::size_t length);

std::expected<CpuCellResult, std::string> cpu_reference_cell(const CpuReferenceInputs& inputs,
                                                             std::uint64_t cell);

}  // namespace kestrum
