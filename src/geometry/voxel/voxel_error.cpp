/*
 * Turns voxeliser and grid-sizing error values into text, in a display form and a debug form that
 * spells the enumerator. Both forms work by a switch over the enumerators, with a fallback return
 * after it for values that match no case. A VoxelError of kind Mesh has no wording of its own
 * here: both functions hand its inner MeshError to the overload for that type. Nothing is stored
 * between calls, so they may come in any order.
 */
#include "geometry/voxel/voxel_error.hpp"

namespace kestrum {

// For kinds other than Mesh the view points at a string literal, so it stays valid after the error
// object is gone.
std::string_view message(const VoxelError& error) {
    switch (error.kind) {
        case VoxelErrorKind::Mesh:
            // The argument is a MeshError, so overload resolution leaves this function and there
            // is no recursion.
            return message(error.mesh);
        case VoxelErrorKind::InvalidGrid:
            return "voxel grid must be nonempty and fit signed coordinates";
        case VoxelErrorKind::InvalidPlacement:
            return "voxel placement must be finite with positive reference length and resolution";
        case VoxelErrorKind::AllocationFailed:
            return "could not allocate CPU voxelization storage";
        case VoxelErrorKind::OpenMesh:
            return "closed-mesh parity voxelization requires exactly two triangles per edge; use "
                   "voxelize_mesh for open meshes";
        case VoxelErrorKind::EmptyModel:
            return "model covers no grid cell; check units, placement and cell size";
        case VoxelErrorKind::TooManyBoundaries:
            return "boundary prefix index exceeds u32 mask range";
        case VoxelErrorKind::InvalidMask:
            return "model mask must match the voxel grid";
        case VoxelErrorKind::InvalidLink:
            return "smooth link mask/direction must reference an existing record";
        case VoxelErrorKind::InvalidContact:
            return "wheel plinth coordinates must be finite with positive, representable radius "
                   "and half width";
        case VoxelErrorKind::InvalidNormalOptions:
            return "normal cosines must be finite in [-1,1] and edge radius must be positive";
        case VoxelErrorKind::InvalidPrefix:
            return "boundary mask must contain each prefix exactly once in 2..boundary_count+2";
        case VoxelErrorKind::NonFiniteNormal:
            return "wall normal sums must be finite; a triangle near the wall is not finite or too "
                   "large";
    }
    // Reached only when kind holds a number outside the enumerators, such as a cast 13. With no
    // default label, compilers can warn about an enumerator that lacks a case.
    return "unknown voxel error";
}

// Returns an owning string because the Mesh text is joined at run time; a view of that temporary
// would dangle.
std::string debug_name(const VoxelError& error) {
    switch (error.kind) {
        case VoxelErrorKind::Mesh: return "Mesh(" + std::string(debug_name(error.mesh)) + ")";
        case VoxelErrorKind::InvalidGrid: return "InvalidGrid";
        case VoxelErrorKind::InvalidPlacement: return "InvalidPlacement";
        case VoxelErrorKind::AllocationFailed: return "AllocationFailed";
        case VoxelErrorKind::OpenMesh: return "OpenMesh";
        case VoxelErrorKind::EmptyModel: return "EmptyModel";
        case VoxelErrorKind::TooManyBoundaries: return "TooManyBoundaries";
        case VoxelErrorKind::InvalidMask: return "InvalidMask";
        case VoxelErrorKind::InvalidLink: return "InvalidLink";
        case VoxelErrorKind::InvalidContact: return "InvalidContact";
        case VoxelErrorKind::InvalidNormalOptions: return "InvalidNormalOptions";
        case VoxelErrorKind::InvalidPrefix: return "InvalidPrefix";
        case VoxelErrorKind::NonFiniteNormal: return "NonFiniteNormal";
    }
    return "Unknown";
}

std::string_view message(GridError error) {
    switch (error) {
        case GridError::ZeroDimension: return "grid dimensions must be nonzero";
        case GridError::CellCountOverflow: return "grid cell count exceeds u64";
        case GridError::ChunkLimitTooSmall:
            return "buffer limit cannot fit one interior z-plane and its halos";
    }
    // The switch returns for each named enumerator, so this line serves only out-of-range values.
    return "unknown grid error";
}

std::string_view debug_name(GridError error) {
    switch (error) {
        case GridError::ZeroDimension: return "ZeroDimension";
        case GridError::CellCountOverflow: return "CellCountOverflow";
        case GridError::ChunkLimitTooSmall: return "ChunkLimitTooSmall";
    }
    return "Unknown";
}

}  // namespace kestrum
