#pragma once
// Developer switches of the Precise solver: the environment look-up with the built-in values
// of the default configuration, and the rules by which a switch's value is read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

// The variable's value; for the eleven switches of the default configuration their built-in
// value when the variable is unset or not valid UTF-8. Any other name is then unset. A
// variable set to the empty text is used as it stands.
std::optional<std::string> precise_env(std::string_view name);

// Value rules. A switch is *one* for exactly "1", *not zero* unless exactly "0" (unset is on),
// *non-empty* for any value of at least one character.
bool switch_one(std::string_view name);
bool switch_not_zero(std::string_view name);
bool switch_non_empty(std::string_view name);

// The whole text as a finite number: optional sign, decimal or exponent notation, no blanks,
// no hex. Infinities and NaN count as not reading, so they never reach the shader text.
std::optional<float> read_f32(std::string_view text);
std::optional<double> read_f64(std::string_view text);
// The whole text as an unsigned 32- or 64-bit decimal; a leading "+" is allowed.
std::optional<std::uint32_t> read_u32(std::string_view text);
std::optional<std::uint64_t> read_u64(std::string_view text);

// The variable read by those rules; none when it is unset or does not read.
std::optional<float> env_f32(std::string_view name);
std::optional<double> env_f64(std::string_view name);
std::optional<std::uint32_t> env_u32(std::string_view name);
std::optional<std::uint64_t> env_u64(std::string_view name);

// Whether a run uses the A/B population layout: `KESTRUM_AB` "1" (the built-in value) picks
// it, "0" the base layout, anything else the A/B layout only without 16-bit shader floats.
bool precise_ab_variant(bool shader_f16);

}  // namespace kestrum
