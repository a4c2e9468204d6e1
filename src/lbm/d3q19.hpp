#pragma once
// The D3Q19 vocabulary shared by every flow computation, CPU and GPU alike: the
// direction table, the 16-bit population code of storage, the packed macro field,
// equilibrium and moments, and the error types of the CPU model checks. Everything
// here is a pure function: the CPU reference step calls these once per cell and
// direction, so nothing allocates.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/binary16.hpp"
#include "core/lattice_directions.hpp"

namespace kestrum {

using Vec3f = std::array<float, 3>;

// The nineteen directions in storage order: rest, the six axis directions, then the
// twelve diagonals, opposites always adjacent (1,2), (3,4), … (17,18).
struct D3q19Directions {
    static constexpr std::size_t count = 19;
    static constexpr std::array<std::array<std::int8_t, 3>, 19> vectors = d3q27_head<19>();
    static constexpr float w0 = 1.0f / 3.0f;
    static constexpr float w1 = 1.0f / 18.0f;
    static constexpr float w2 = 1.0f / 36.0f;
    static constexpr std::array<float, 19> weights{w0, w1, w1, w1, w1, w1, w1, w2, w2, w2,
                                                   w2, w2, w2, w2, w2, w2, w2, w2, w2};
    static constexpr std::array<std::uint8_t, 19> opposite{0, 2, 1, 4, 3, 6, 5, 8, 7, 10,
                                                           9, 12, 11, 14, 13, 16, 15, 18, 17};
    // Mirror images at the floor (y) and at the symmetry plane (z).
    static constexpr std::array<std::uint8_t, 19> mirrored_y{0, 1, 2, 4, 3, 5, 6, 9, 10, 7,
                                                             8, 11, 12, 13, 14, 18, 17, 16, 15};
    static constexpr std::array<std::uint8_t, 19> mirrored_z{0, 1, 2, 3, 4, 6, 5, 7, 8, 9,
                                                             10, 13, 14, 11, 12, 17, 18, 15, 16};
};

using D3q19Populations = std::array<float, 19>;

// Weight of a direction index as the population code uses it; indices past the
// table weigh 0 rather than failing.
float d3q19_weight(std::size_t q);

// Storage code of a population: binary16 of (f − w_q) × 32768 clamped to ±65504.
std::uint16_t encode_population(std::size_t q, float f);
float decode_population(std::size_t q, std::uint16_t code);

// One cell's macro field (u_x, u_y, u_z, density − 1) as four binary16 values in
// two words, low half first.
struct PackedField {
    std::array<std::uint32_t, 2> words{0, 0};
    friend bool operator==(const PackedField&, const PackedField&) = default;
};

struct MacroField {
    float ux = 0.0f;
    float uy = 0.0f;
    float uz = 0.0f;
    float density = 1.0f;
    friend bool operator==(const MacroField&, const MacroField&) = default;
};

enum class MacroFieldError { NonFiniteField, InvalidDensity, HalfOverflow };
std::string_view message(MacroFieldError error);
std::string_view debug_name(MacroFieldError error);

std::expected<PackedField, MacroFieldError> pack_macro_field(float ux, float uy, float uz,
                                                             float density);
std::expected<MacroField, MacroFieldError> unpack_macro_field(PackedField field);

enum class WallForceError { InvalidDensity, InvalidInput };
std::string_view message(WallForceError error);
std::string_view debug_name(WallForceError error);

// Error of the CPU model checks; only the WallForce kind carries data.
struct D3q19ModelError {
    enum class Kind {
        InvalidRelaxationTime,
        InvalidDensity,
        InvalidForce,
        InvalidWallSpeed,
        InvalidGrid,
        InvalidTurbulenceInput,
        PopulationCountMismatch,
        FloorSourceCountMismatch,
        WallForce,
    };
    Kind kind = Kind::InvalidGrid;
    WallForceError wall_force = WallForceError::InvalidInput;
    friend bool operator==(const D3q19ModelError&, const D3q19ModelError&) = default;
};
std::string message(const D3q19ModelError& error);
std::string debug_name(const D3q19ModelError& error);

// f_q = w_q ρ (1 + 3 c·u + 4.5 (c·u)² − 1.5 u·u).
D3q19Populations d3q19_equilibrium(float density, const Vec3f& velocity);

struct D3q19Moments {
    float density = 0.0f;
    Vec3f velocity{};
    float pxx = 0.0f, pyy = 0.0f, pzz = 0.0f, pxy = 0.0f, pxz = 0.0f, pyz = 0.0f;
};

inline constexpr std::string_view kCollisionDensityError =
    "D3Q19 collision requires positive finite density";

std::expected<D3q19Moments, std::string> d3q19_moments(const D3q19Populations& f);

// The direction q with its components multiplied by the sign factors (x, y, z): the mirror
// image at a plane, or the opposite with all three -1. A factor outside −1…+1 that leaves
// the set, or q outside it, is a fatal "D3Q19 mirror".
std::size_t mirror(std::size_t q, std::int8_t sx, std::int8_t sy, std::int8_t sz);

// Index of the direction with the given vector, or none outside the set.
std::optional<std::size_t> d3q19_direction_of(int cx, int cy, int cz);

// Friction velocity of a log-law wall (laminar below y⁺ = 11), lattice units.
float wall_friction_velocity(float u, float y, float nu);

// Value i of a list of words holding two binary16 values each, low half first.
float packed_half_at(std::span<const std::uint32_t> words, std::size_t i);

bool near_grid_border(std::uint32_t x, std::uint32_t y, std::uint32_t z, std::uint32_t nx,
                      std::uint32_t ny, std::uint32_t nz);

// An absent flag list reads false everywhere; a present one must cover the index.
bool flag_at(const std::optional<std::span<const std::uint32_t>>& flags, std::size_t index);

// Bounds-checked read that stops the thread: the CPU reference treats an index past
// a list as a broken invariant of its inputs.
[[noreturn]] void raise_index_out_of_range(std::size_t index, std::size_t size);

template <typename List>
decltype(auto) checked_at(List& list, std::size_t index) {
    if (index >= list.size()) raise_index_out_of_range(index, list.size());
    return (list[index]);
}

}  // namespace kestrum
