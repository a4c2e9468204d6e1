#pragma once
// The triangle soup every simulated model is made of, and the STL reader that
// builds it from the bytes of a binary or ASCII file.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/triangle.hpp"

namespace kestrum {

enum class MeshError : std::uint8_t {
    InvalidStl = 0,
    NonFiniteCoordinate = 1,
    AllocationFailed = 2,
    InvalidAxis = 3,
    ParallelAxes = 4,
    InvalidUnit = 5,
};

// Display text shown to the user.
std::string_view message(MeshError error);
// The variant name.
std::string_view debug_name(MeshError error);

// Identifies one mesh object for caches keyed by identity. Unlike an address it is never
// reused: every new, copied or assigned mesh gets a fresh number, and a move hands the
// number over together with the triangles.
class MeshGeneration {
public:
    MeshGeneration() : value_(next()) {}
    MeshGeneration(const MeshGeneration&) : value_(next()) {}
    MeshGeneration(MeshGeneration&& other) noexcept : value_(std::exchange(other.value_, next())) {}
    MeshGeneration& operator=(const MeshGeneration&) {
        value_ = next();
        return *this;
    }
    MeshGeneration& operator=(MeshGeneration&& other) noexcept {
        if (this != &other) value_ = std::exchange(other.value_, next());
        return *this;
    }
    std::uint64_t value() const { return value_; }

private:
    static std::uint64_t next() {
        static std::atomic<std::uint64_t> counter{0};
        return counter.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    std::uint64_t value_;
};

struct TriangleMesh {
    std::vector<Triangle> triangles;
    std::array<float, 3> min{std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::infinity()};
    std::array<float, 3> max{-std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity()};
    MeshGeneration generation;
};

// Widens the bounds to cover the triangle; a NaN coordinate never changes them.
void include_in_bounds(TriangleMesh& mesh, const Triangle& triangle);

// True when no coordinate is infinite or NaN.
bool is_finite_triangle(const Triangle& triangle);

// A mesh of the given triangles with its bounds computed.
TriangleMesh make_triangle_mesh(std::vector<Triangle> triangles);

// Parses a whole STL file, binary or ASCII. A returned mesh has at least one
// triangle and only finite coordinates.
std::expected<TriangleMesh, MeshError> read_stl(std::span<const std::uint8_t> bytes);
std::expected<TriangleMesh, MeshError> read_stl(std::string_view bytes);

}  // namespace kestrum

// fmt prints a MeshError as its display text.
template <>
struct fmt::formatter<kestrum::MeshError> : fmt::formatter<std::string_view> {
    auto format(kestrum::MeshError error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(kestrum::message(error), ctx);
    }
};
