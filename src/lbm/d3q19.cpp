/*
 * Holds the number formats and basic arithmetic of the D3Q19 lattice that a step is built from.
 * Populations are stored as 16-bit deviations from their lattice weight, and a cell's velocity and
 * density as four half floats in two words; both formats lose precision, so encoding and decoding
 * must stay matched. Beside them stand the equilibrium, the moments, direction mirroring, the wall
 * friction law and small lookups. Bad physical values come back as error values with a text for
 * each, while a bad index or an impossible mirror throws.
 */
#include "lbm/d3q19.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "core/fatal_error.hpp"

namespace kestrum {

namespace {

constexpr float kCodeScale = 32768.0f;
// A power of two, so multiplying by the reciprocal undoes the scaling without a rounding error of
// its own.
constexpr float kCodeUnscale = 1.0f / 32768.0f;
// The largest finite binary16 value. Deviations beyond 65504 / 32768 ≈ 2 are cut off there.
constexpr float kCodeLimit = 65504.0f;

// All five exponent bits set marks both infinities and NaNs.
bool half_is_inf_or_nan(std::uint16_t bits) { return (bits & 0x7C00u) == 0x7C00u; }

bool is_finite(const MacroField& f) {
    return std::isfinite(f.ux) && std::isfinite(f.uy) && std::isfinite(f.uz) &&
           std::isfinite(f.density);
}

std::uint32_t pack_halves(std::uint16_t low, std::uint16_t high) {
    return static_cast<std::uint32_t>(low) | (static_cast<std::uint32_t>(high) << 16);
}

}  // namespace

// Throws instead of returning an error; during a multi-worker step, run_cpu_reference_workers
// catches whatever escapes a chunk and fails that chunk.
void raise_index_out_of_range(std::size_t index, std::size_t size) {
    throw FatalError(fmt::format("index {1} is out of range for a list of {0} values", size,
                                 index));
}

// Index 0 is the rest direction, 1 to 6 the axes and 7 to 18 the diagonals. An index past the end
// gives 0 instead of failing.
float d3q19_weight(std::size_t q) {
    if (q == 0) return D3q19Directions::w0;
    if (q <= 6) return D3q19Directions::w1;
    if (q <= 18) return D3q19Directions::w2;
    return 0.0f;
}

std::uint16_t encode_population(std::size_t q, float f) {
    // Half floats are finest near zero and populations stay near their weight, so storing the
    // difference saves precision. For q = 1 and f = 0.06 the stored number is (0.06 − 1/18)·32768
    // ≈ 145.6.
    float x = (f - d3q19_weight(q)) * kCodeScale;
    // Lower bound first, then upper; comparisons leave a NaN untouched.
    if (x < -kCodeLimit) x = -kCodeLimit;
    // The limits keep a large finite deviation from turning into an infinite code.
    if (x > kCodeLimit) x = kCodeLimit;
    return float_to_half_bits(x);
}

// Needs the same q as the encoding, since the weight is not part of the code. Code 0 gives back
// the weight exactly.
float decode_population(std::size_t q, std::uint16_t code) {
    return half_bits_to_float(code) * kCodeUnscale + d3q19_weight(q);
}

std::string_view message(MacroFieldError error) {
    switch (error) {
        case MacroFieldError::NonFiniteField: return "macro field components must be finite";
        case MacroFieldError::InvalidDensity:
            return "macro field density must remain positive after packing";
        case MacroFieldError::HalfOverflow:
            return "macro field cannot be represented as finite half precision";
    }
    return "";
}

std::string_view debug_name(MacroFieldError error) {
    switch (error) {
        case MacroFieldError::NonFiniteField: return "NonFiniteField";
        case MacroFieldError::InvalidDensity: return "InvalidDensity";
        case MacroFieldError::HalfOverflow: return "HalfOverflow";
    }
    return "";
}

std::expected<PackedField, MacroFieldError> pack_macro_field(float ux, float uy, float uz,
                                                             float density) {
    if (!is_finite(MacroField{ux, uy, uz, density}))
        return std::unexpected(MacroFieldError::NonFiniteField);
    // Tests the density before rounding. A value of 1e-6 passes here, but its deviation −0.999999
    // rounds to −1 as a half, so the read-back below refuses it.
    if (!(density > 0.0f)) return std::unexpected(MacroFieldError::InvalidDensity);
    // Density is stored as its difference from 1, near which it normally lies, for the same gain
    // in precision as with the populations.
    const std::array<std::uint16_t, 4> halves{float_to_half_bits(ux), float_to_half_bits(uy),
                                              float_to_half_bits(uz),
                                              float_to_half_bits(density - 1.0f)};
    // A finite float can still be too large for a half float, so the converted values are tested
    // again.
    if (std::ranges::any_of(halves, half_is_inf_or_nan))
        return std::unexpected(MacroFieldError::HalfOverflow);
    const PackedField packed{{pack_halves(halves[0], halves[1]), pack_halves(halves[2], halves[3])}};
    // A density whose stored deviation decodes to −1 or less is caught on the way back.
    if (auto check = unpack_macro_field(packed); !check) return std::unexpected(check.error());
    return packed;
}

std::expected<MacroField, MacroFieldError> unpack_macro_field(PackedField field) {
    // The first word holds ux low and uy high, the second uz low and the density deviation high,
    // which gets its 1 back here. This must mirror the packing order.
    const MacroField value{
        half_bits_to_float(static_cast<std::uint16_t>(field.words[0] & 0xFFFFu)),
        half_bits_to_float(static_cast<std::uint16_t>(field.words[0] >> 16)),
        half_bits_to_float(static_cast<std::uint16_t>(field.words[1] & 0xFFFFu)),
        half_bits_to_float(static_cast<std::uint16_t>(field.words[1] >> 16)) + 1.0f,
    };
    if (!is_finite(value)) return std::unexpected(MacroFieldError::NonFiniteField);
    if (!(value.density > 0.0f)) return std::unexpected(MacroFieldError::InvalidDensity);
    return value;
}

std::string_view message(WallForceError error) {
    switch (error) {
        case WallForceError::InvalidDensity: return "wall-force density must be finite and positive";
        case WallForceError::InvalidInput: return "wall-force inputs must be finite";
    }
    return "";
}

std::string_view debug_name(WallForceError error) {
    switch (error) {
        case WallForceError::InvalidDensity: return "InvalidDensity";
        case WallForceError::InvalidInput: return "InvalidInput";
    }
    return "";
}

std::string message(const D3q19ModelError& error) {
    using Kind = D3q19ModelError::Kind;
    switch (error.kind) {
        case Kind::InvalidRelaxationTime:
            return "cumulant relaxation time must be finite and positive";
        case Kind::InvalidDensity: return "population density must be finite and positive";
        case Kind::InvalidForce: return "force components must be finite";
        case Kind::InvalidWallSpeed: return "wall speed must be finite";
        case Kind::InvalidGrid: return "grid dimensions must be valid and nonzero";
        case Kind::InvalidTurbulenceInput:
            return "collision viscosity settings and wall field must be finite and valid";
        case Kind::PopulationCountMismatch: return "population count does not match the grid";
        case Kind::FloorSourceCountMismatch: return "floor-source count must equal nx * nz";
        // This kind carries a nested error, whose own text is passed on.
        case Kind::WallForce: return std::string(message(error.wall_force));
    }
    return "";
}

std::string debug_name(const D3q19ModelError& error) {
    using Kind = D3q19ModelError::Kind;
    switch (error.kind) {
        case Kind::InvalidRelaxationTime: return "InvalidRelaxationTime";
        case Kind::InvalidDensity: return "InvalidDensity";
        case Kind::InvalidForce: return "InvalidForce";
        case Kind::InvalidWallSpeed: return "InvalidWallSpeed";
        case Kind::InvalidGrid: return "InvalidGrid";
        case Kind::InvalidTurbulenceInput: return "InvalidTurbulenceInput";
        case Kind::PopulationCountMismatch: return "PopulationCountMismatch";
        case Kind::FloorSourceCountMismatch: return "FloorSourceCountMismatch";
        // Keeps the nested name visible, for example WallForce(InvalidDensity).
        case Kind::WallForce: return fmt::format("WallForce({})", debug_name(error.wall_force));
    }
    return "";
}

D3q19Populations d3q19_equilibrium(float density, const Vec3f& u) {
    const float uu = u[0] * u[0] + u[1] * u[1] + u[2] * u[2];
    D3q19Populations f{};
    for (std::size_t q = 0; q < D3q19Directions::count; ++q) {
        const auto& c = D3q19Directions::vectors[q];
        const float cu = static_cast<float>(c[0]) * u[0] + static_cast<float>(c[1]) * u[1] +
                         static_cast<float>(c[2]) * u[2];
        // Second order in velocity. For density 1, u = (0.1, 0, 0) and e = (1, 0, 0) the bracket
        // is 1 + 0.3 + 0.045 − 0.015 = 1.33, times the weight 1/18 ≈ 0.0739. Nothing is validated,
        // so bad input passes straight into the result.
        f[q] = D3q19Directions::weights[q] * density *
               (1.0f + 3.0f * cu + 4.5f * cu * cu - 1.5f * uu);
    }
    return f;
}

std::expected<D3q19Moments, std::string> d3q19_moments(const D3q19Populations& f) {
    float rho = 0.0f;
    for (float value : f) rho += value;
    // Written as a negated comparison so that a NaN sum fails as well. It must precede the
    // divisions by rho below.
    if (!(rho > 0.0f) || !std::isfinite(rho)) return std::unexpected(std::string(kCollisionDensityError));
    float mx = 0.0f, my = 0.0f, mz = 0.0f;
    D3q19Moments m;
    m.density = rho;
    for (std::size_t q = 0; q < D3q19Directions::count; ++q) {
        const auto& c = D3q19Directions::vectors[q];
        const float cx = c[0], cy = c[1], cz = c[2];
        mx += f[q] * cx;
        my += f[q] * cy;
        mz += f[q] * cz;
        // Raw second moments, neither divided by density nor reduced by their equilibrium part:
        // fluid at rest with density 1 has pxx = 1/3.
        m.pxx += f[q] * cx * cx;
        m.pyy += f[q] * cy * cy;
        m.pzz += f[q] * cz * cz;
        m.pxy += f[q] * cx * cy;
        m.pxz += f[q] * cx * cz;
        m.pyz += f[q] * cy * cz;
    }
    m.velocity = {mx / rho, my / rho, mz / rho};
    return m;
}

std::optional<std::size_t> d3q19_direction_of(int cx, int cy, int cz) {
    for (std::size_t q = 0; q < D3q19Directions::count; ++q) {
        const auto& c = D3q19Directions::vectors[q];
        if (c[0] == cx && c[1] == cy && c[2] == cz) return q;
    }
    // Reached for vectors outside the set, such as the cube corner (1, 1, 1).
    return std::nullopt;
}

// Meant for factors of 1 and −1, which map the direction set onto itself: (1, 1, 0) with sy = −1
// becomes (1, −1, 0). A factor that leads outside the set ends in the throw below.
std::size_t mirror(std::size_t q, std::int8_t sx, std::int8_t sy, std::int8_t sz) {
    const auto& c = checked_at(D3q19Directions::vectors, q);
    // 8-bit products, as the kernels compute them.
    const auto mirrored = d3q19_direction_of(static_cast<std::int8_t>(c[0] * sx), static_cast<std::int8_t>(c[1] * sy),
                                             static_cast<std::int8_t>(c[2] * sz));
    if (!mirrored) throw FatalError("D3Q19 mirror");
    return *mirrored;
}

float wall_friction_velocity(float u, float y, float nu) {
    // Keeps the divisor positive when the viscosity is zero or negative.
    const float nu_floor = std::fmax(nu, 1e-12f);
    // Starts from the viscous law u = u_tau²·y / nu, which is also the answer while y_plus stays
    // below 11.
    float u_tau = std::sqrt(u * nu_floor / y);
    float y_plus = y * u_tau / nu_floor;
    // The negated form also returns here for a NaN. With u = 0.05, y = 0.5 and nu = 1e-5, u_tau is
    // 0.001 and y_plus is 50, so the log law takes over and its first pass gives about 0.0034.
    if (!(y_plus >= 11.0f)) return u_tau;
    // A fixed number of log-law evaluations keeps the CPU and GPU forms in step.
    for (int i = 0; i < 10; ++i) {
        u_tau = u / (2.439f * std::log(y_plus) + 5.2f);
        // The last pass skips the update because y_plus is not read again. The lower limit of 11
        // keeps the logarithm within the range where this law applies.
        if (i < 9) y_plus = std::max(u_tau * y / nu_floor, 11.0f);
    }
    return u_tau;
}

float packed_half_at(std::span<const std::uint32_t> words, std::size_t i) {
    // Two values share a word, the even index in the low half: i = 5 reads the high half of word
    // 2.
    const std::uint32_t word = checked_at(words, i / 2);
    const auto bits = static_cast<std::uint16_t>((i % 2 == 0) ? (word & 0xFFFFu) : (word >> 16));
    return half_bits_to_float(bits);
}

bool near_grid_border(std::uint32_t x, std::uint32_t y, std::uint32_t z, std::uint32_t nx,
                      std::uint32_t ny, std::uint32_t nz) {
    // Two layers count on each side: for n = 10 these are 0, 1, 8 and 9. When n is below 2, n − 2
    // wraps around, but a valid c is then below 2 and the first test has already decided.
    const auto near = [](std::uint32_t c, std::uint32_t n) { return c < 2u || c >= n - 2u; };
    return near(x, nx) || near(y, ny) || near(z, nz);
}

bool flag_at(const std::optional<std::span<const std::uint32_t>>& flags, std::size_t index) {
    // A missing list means that no cell is flagged, so the index is not examined at all.
    if (!flags) return false;
    return checked_at(*flags, index) != 0u;
}

}  // namespace kestrum
