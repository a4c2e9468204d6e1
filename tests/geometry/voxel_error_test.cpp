/*
 * Pins down the texts, names and equality of the voxelization and grid errors. A voxel error is a
 * kind plus, for the Mesh kind, an inner mesh error that supplies its message and takes part in
 * comparisons. Exact strings are compared, so rewording a message means changing the tables here
 * too.
 */
#include "geometry/voxel/voxel_error.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kestrum {
namespace {

TEST(VoxelError, MeshShowsTheInnerMessageUnchanged) {
    const auto error = VoxelError::from_mesh(MeshError::NonFiniteCoordinate);
    EXPECT_EQ(message(error), "STL coordinates must be finite after f32 conversion");
    // Formatting with fmt and calling message() must give the same text, so either can be used to
    // report an error.
    EXPECT_EQ(fmt::format("{}", error), "STL coordinates must be finite after f32 conversion");
    // Only the debug name shows the wrapping; the message alone does not tell that the error came
    // through a VoxelError.
    EXPECT_EQ(debug_name(error), "Mesh(NonFiniteCoordinate)");
}

TEST(VoxelError, MessagesAndNames) {
    // Mesh is left out because its text depends on the inner error. The range in the InvalidPrefix
    // text excludes its upper end: 26 boundary cells carry the values 2 to 27.
    const std::tuple<VoxelErrorKind, std::string_view, std::string_view> cases[] = {
        {VoxelErrorKind::InvalidGrid, "InvalidGrid", "voxel grid must be nonempty and fit signed coordinates"},
        {VoxelErrorKind::InvalidPlacement, "InvalidPlacement",
         "voxel placement must be finite with positive reference length and resolution"},
        {VoxelErrorKind::AllocationFailed, "AllocationFailed", "could not allocate CPU voxelization storage"},
        {VoxelErrorKind::OpenMesh, "OpenMesh",
         "closed-mesh parity voxelization requires exactly two triangles per edge; use voxelize_mesh for open meshes"},
        {VoxelErrorKind::EmptyModel, "EmptyModel", "model covers no grid cell; check units, placement and cell size"},
        {VoxelErrorKind::TooManyBoundaries, "TooManyBoundaries", "boundary prefix index exceeds u32 mask range"},
        {VoxelErrorKind::InvalidMask, "InvalidMask", "model mask must match the voxel grid"},
        {VoxelErrorKind::InvalidLink, "InvalidLink", "smooth link mask/direction must reference an existing record"},
        {VoxelErrorKind::InvalidContact, "InvalidContact",
         "wheel plinth coordinates must be finite with positive, representable radius and half width"},
        {VoxelErrorKind::InvalidNormalOptions, "InvalidNormalOptions",
         "normal cosines must be finite in [-1,1] and edge radius must be positive"},
        {VoxelErrorKind::InvalidPrefix, "InvalidPrefix",
         "boundary mask must contain each prefix exactly once in 2..boundary_count+2"},
    };
    for (const auto& [kind, name, text] : cases) {
        EXPECT_EQ(message(VoxelError(kind)), text);
        EXPECT_EQ(debug_name(VoxelError(kind)), name);
    }
}

TEST(VoxelError, EqualityLooksAtTheInnerErrorOnlyForMesh) {
    // A stray inner mesh error means nothing for the other kinds.
    EXPECT_EQ(VoxelError(VoxelErrorKind::EmptyModel, MeshError::InvalidUnit), VoxelError(VoxelErrorKind::EmptyModel));
    // Two Mesh errors are equal only if their inner errors are; otherwise different causes would
    // pass as the same.
    EXPECT_NE(VoxelError::from_mesh(MeshError::InvalidStl), VoxelError::from_mesh(MeshError::InvalidUnit));
    EXPECT_NE(VoxelError::from_mesh(MeshError::InvalidStl), VoxelError(VoxelErrorKind::InvalidGrid));
}

// Grid errors are plain enum values that go through the same message(), debug_name() and fmt calls
// as voxel errors.
TEST(GridError, MessagesAndNames) {
    EXPECT_EQ(message(GridError::ZeroDimension), "grid dimensions must be nonzero");
    EXPECT_EQ(fmt::format("{}", GridError::CellCountOverflow), "grid cell count exceeds u64");
    EXPECT_EQ(message(GridError::ChunkLimitTooSmall),
              "buffer limit cannot fit one interior z-plane and its halos");
    EXPECT_EQ(debug_name(GridError::ChunkLimitTooSmall), "ChunkLimitTooSmall");
}

}  // namespace
}  // namespace kestrum
