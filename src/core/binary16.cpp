#include "core/binary16.hpp"

#include <bit>
#include <cmath>
#include <limits>

namespace kestrum {

namespace {

// Magnitudes from here on round to infinity as a half.
constexpr double half_overflow = 65520.0;

// The double rounded to a float by truncation with the lowest bit set when anything
// was cut off ("round to odd"): with float's 13 spare bits over a half, rounding this
// float to a half gives the same result as rounding the double directly.
float round_to_odd_float(double value) {
    float f = static_cast<float>(value);
    if (static_cast<double>(f) == value) return f;
    if (std::fabs(static_cast<double>(f)) > std::fabs(value)) f = std::nextafter(f, 0.0f);
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(f) | 1u);
}

}  // namespace

std::uint16_t float_to_half_bits(float value) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    const std::uint32_t magnitude = bits & 0x7FFFFFFFu;
    if (magnitude >= 0x7F800000u) {
        if (magnitude == 0x7F800000u) return sign | 0x7C00u;
        // NaN stays NaN: quiet it and keep the top payload bits.
        return static_cast<std::uint16_t>(sign | 0x7E00u | ((magnitude >> 13) & 0x03FFu));
    }
    if (magnitude >= 0x477FF000u) return sign | 0x7C00u;  // 65520 and up round to infinity
    if (magnitude <= 0x33000000u) return sign;           // 2^-25 and below round to zero
    if (magnitude < 0x38800000u) {
        // Subnormal result: units of 2^-24.
        const std::uint32_t exponent = magnitude >> 23;
        const std::uint32_t mantissa = (magnitude & 0x007FFFFFu) | 0x00800000u;
        const std::uint32_t shift = 126u - exponent;
        std::uint32_t result = mantissa >> shift;
        const std::uint32_t rest = mantissa & ((1u << shift) - 1u);
        const std::uint32_t half = 1u << (shift - 1u);
        if (rest > half || (rest == half && (result & 1u) != 0u)) ++result;
        return static_cast<std::uint16_t>(sign | result);
    }
    std::uint32_t result = (magnitude - 0x38000000u) >> 13;
    const std::uint32_t rest = magnitude & 0x1FFFu;
    if (rest > 0x1000u || (rest == 0x1000u && (result & 1u) != 0u)) ++result;
    return static_cast<std::uint16_t>(sign | result);
}

float half_bits_to_float(std::uint16_t bits) {
    const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
    const std::uint32_t exponent = (bits >> 10) & 0x1Fu;
    const std::uint32_t mantissa = bits & 0x03FFu;
    if (exponent == 0) {
        const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
        return std::bit_cast<float>(std::bit_cast<std::uint32_t>(magnitude) | sign);
    }
    if (exponent == 31) return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
    return std::bit_cast<float>(sign | ((exponent + 112u) << 23) | (mantissa << 13));
}

double round_to_half(double value) {
    if (value == 0.0 || !std::isfinite(value)) return value;
    if (std::fabs(value) >= half_overflow)
        return std::copysign(std::numeric_limits<double>::infinity(), value);
    return half_bits_to_float(float_to_half_bits(round_to_odd_float(value)));
}

}  // namespace kestrum
