#pragma once
// Errors of the CPU voxeliser (VoxelError) and of the solvers' grid sizing (GridError).
#include <cstdint>
#include <string>
#include <string_view>

#include "geometry/mesh/mesh.hpp"

namespace kestrum {

enum class VoxelErrorKind : std::uint8_t {
    Mesh = 0,
    InvalidGrid = 1,
    InvalidPlacement = 2,
    AllocationFailed = 3,
    OpenMesh = 4,
    EmptyModel = 5,
    TooManyBoundaries = 6,
    InvalidMask = 7,
    InvalidLink = 8,
    InvalidContact = 9,
    InvalidNormalOptions = 10,
    InvalidPrefix = 11,
    // The wall-normal evidence of a boundary cell came out infinite or not a number.
    NonFiniteNormal = 12,
};

// A voxelisation error; the Mesh kind carries the MeshError it wraps.
struct VoxelError {
    VoxelErrorKind kind = VoxelErrorKind::InvalidGrid;
    MeshError mesh = MeshError::InvalidStl;  // meaningful only for kind == Mesh

    static VoxelError from_mesh(MeshError error) { return {VoxelErrorKind::Mesh, error}; }
    VoxelError() = default;
    VoxelError(VoxelErrorKind k) : kind(k) {}  // NOLINT: a kind converts to its error
    VoxelError(VoxelErrorKind k, MeshError m) : kind(k), mesh(m) {}

    friend bool operator==(const VoxelError& a, const VoxelError& b) {
        return a.kind == b.kind && (a.kind != VoxelErrorKind::Mesh || a.mesh == b.mesh);
    }
};

// Display text; for Mesh, the wrapped mesh message unchanged.
std::string_view message(const VoxelError& error);
// The variant name; for Mesh, "Mesh(<inner variant>)".
std::string debug_name(const VoxelError& error);

enum class GridError : std::uint8_t {
    ZeroDimension = 0,
    CellCountOverflow = 1,
    ChunkLimitTooSmall = 2,
};

std::string_view message(GridError error);
std::string_view debug_name(GridError error);

}  // namespace kestrum

// fmt prints both errors as their display text.
template <>
struct fmt::formatter<kestrum::VoxelError> : fmt::formatter<std::string_view> {
    auto format(const kestrum::VoxelError& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(kestrum::message(error), ctx);
    }
};

template <>
struct fmt::formatter<kestrum::GridError> : fmt::formatter<std::string_view> {
    auto format(kestrum::GridError error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(kestrum::message(error), ctx);
    }
};
