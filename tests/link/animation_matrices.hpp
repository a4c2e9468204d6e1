#pragma once
// Matrices of animation tests, in the add-on's row order with the translation in 3, 7, 11.
#include <cmath>

#include "app/link/animation_job.hpp"

namespace kestrum::test {

inline constexpr AnimationMatrix kIdentityMatrix{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

inline AnimationMatrix translation(double x, double y, double z) {
    AnimationMatrix m = kIdentityMatrix;
    m[3] = x;
    m[7] = y;
    m[11] = z;
    return m;
}

inline AnimationMatrix uniform_scale(double s) {
    AnimationMatrix m = kIdentityMatrix;
    m[0] = m[5] = m[10] = s;
    return m;
}

inline AnimationMatrix rotation_z(double angle) {
    AnimationMatrix m = kIdentityMatrix;
    m[0] = std::cos(angle);
    m[1] = -std::sin(angle);
    m[4] = std::sin(angle);
    m[5] = std::cos(angle);
    return m;
}

}  // namespace kestrum::test
