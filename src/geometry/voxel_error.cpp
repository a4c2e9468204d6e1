/*
 * Maps each grid-sizing error to a display sentence or to its enumerator's spelling, returning
 * views of string literals that need no owner.
 */
#include "geometry/voxel_error.hpp"

namespace kestrum {

std::string_view message(GridError error) {
    switch (error) {
        case GridError::ZeroDimension: return "grid dimensions must be nonzero";
        case GridError::CellCountOverflow: return "grid cell count exceeds u64";
        case GridError::ChunkLimitTooSmall:
            return "buffer limit cannot fit one interior z-plane and its halos";
    }
    // Only a value outside the three enumerators gets here, for example one cast from the integer
    // 3.
    return "grid error";
}

std::string_view debug_name(GridError error) {
    switch (error) {
        case GridError::ZeroDimension: return "ZeroDimension";
        case GridError::CellCountOverflow: return "CellCountOverflow";
        case GridError::ChunkLimitTooSmall: return "ChunkLimitTooSmall";
    }
    return "GridError";
}

}  // namespace kestrum
