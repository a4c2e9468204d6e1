#pragma once
// Matrix helpers of the GPU pose composition.
#include <array>
#include <optional>

namespace kestrum {

using PoseMatrix = std::array<double, 16>;

// Gauss-Jordan inverse with partial pivoting (a later row wins a tie); none when a pivot's
// magnitude is below 1e-14. The result does not depend on the storage order.
std::optional<PoseMatrix> invert_pose_matrix(const PoseMatrix& m);

// A . B with the element of row i, column j stored at index 4j + i (right factor first).
PoseMatrix pose_mat4_mul(const PoseMatrix& b, const PoseMatrix& a);

}  // namespace kestrum
