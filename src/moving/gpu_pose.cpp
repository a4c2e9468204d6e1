#include "moving/gpu_pose.hpp"

#include <cmath>
#include <utility>

namespace kestrum {

std::optional<PoseMatrix> invert_pose_matrix(const PoseMatrix& m) {
    PoseMatrix a = m;
    PoseMatrix inv{};
    for (int i = 0; i < 4; ++i) inv[5 * i] = 1.0;
    const auto at = [](PoseMatrix& x, int row, int col) -> double& { return x[4 * row + col]; };

    for (int i = 0; i < 4; ++i) {
        int pivot = i;
        for (int r = i; r < 4; ++r) {
            if (std::abs(at(a, r, i)) >= std::abs(at(a, pivot, i))) pivot = r;
        }
        const double p = at(a, pivot, i);
        if (!(std::abs(p) >= 1e-14)) return std::nullopt;
        for (int c = 0; c < 4; ++c) {
            std::swap(at(a, i, c), at(a, pivot, c));
            std::swap(at(inv, i, c), at(inv, pivot, c));
        }
        for (int c = 0; c < 4; ++c) {
            at(a, i, c) /= p;
            at(inv, i, c) /= p;
        }
        for (int r = 0; r < 4; ++r) {
            if (r == i) continue;
            const double factor = at(a, r, i);
            for (int c = 0; c < 4; ++c) {
                at(a, r, c) -= factor * at(a, i, c);
                at(inv, r, c) -= factor * at(inv, i, c);
            }
        }
    }
    return inv;
}

PoseMatrix pose_mat4_mul(const PoseMatrix& b, const PoseMatrix& a) {
    PoseMatrix out{};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            double sum = 0.0;
            for (int k = 0; k < 4; ++k) sum += a[4 * k + i] * b[4 * j + k];
            out[4 * j + i] = sum;
        }
    }
    return out;
}

}  // namespace kestrum
