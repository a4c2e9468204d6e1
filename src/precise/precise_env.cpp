/*
 * Looks up a switch by name and reads its text as a flag, a finite float or an unsigned integer.
 * Each look-up goes through precise_env, which asks the environment first and falls back on a
 * small built-in table, so the switch_ and env_ functions differ just in how they judge the text.
 * The numeric readers take off one leading plus themselves and then want std::from_chars to
 * consume the rest to its last character. Nothing is cached here: every look-up asks the
 * environment again.
 */
#include "precise/precise_env.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "core/utf8.hpp"
#include "platform/environment.hpp"

namespace kestrum {
namespace {

// A name missing from this table has no fallback, so switch_one is false and switch_not_zero is
// true for it while the variable is unset.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kBuiltIn{{
    {"KESTRUM_AB", "1"},
    {"KESTRUM_IMEM", "1"},
    {"KESTRUM_IMEM_NOMASS", "1"},
    {"KESTRUM_IMEM_PSUB", "1"},
    {"KESTRUM_IMEM_M3", "1"},
    {"KESTRUM_IMEM_YS", "2.5"},
    {"KESTRUM_IMEM_VEL", "1"},
    {"KESTRUM_IMEM_VEL_G", "0.02"},
    {"KESTRUM_IMEM_VEL_MIX", "0.8"},
    {"KESTRUM_LES_FLAT", "1"},
    {"KESTRUM_WALE", "1"},
}};

std::optional<std::string> built_in_value(std::string_view name) {
    for (const auto& [variable, value] : kBuiltIn) {
        if (variable == name) return std::string(value);
    }
    return std::nullopt;
}

// Only characters of decimal and exponent notation: this keeps the words inf and nan, hex
// and any "(...)" payload out, which std::from_chars would otherwise take.
bool decimal_characters_only(std::string_view text) {
    for (const char c : text) {
        const bool digit = c >= '0' && c <= '9';
        if (!digit && c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') return false;
    }
    return true;
}

// A value beyond the type's range: one too small reads as a zero of its sign, one too
// large as an infinity, which does not read.
template <class T>
std::optional<T> out_of_range_value(std::string_view body) {
    // std::from_chars reports overflow and underflow with the same error, so the text is read
    // again in a wider type to tell them apart. For float, "1e-50" is below 1 and gives 0,
    // "-1e-50" gives -0, and "1e50" gives none.
    long double wide = 0;
    const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), wide);
    if (error != std::errc{} || end != body.data() + body.size() || !(std::fabs(wide) < 1.0L)) return std::nullopt;
    return std::signbit(wide) ? -T(0) : T(0);
}

template <class T>
std::optional<T> read_float(std::string_view text) {
    std::string_view body = text;
    if (!body.empty() && body.front() == '+') body.remove_prefix(1);
    // std::from_chars takes no plus but does take a minus, so without the last test "+-1" would
    // read as -1 once the plus is gone.
    if (body.empty() || body.front() == '+' || (body.size() != text.size() && body.front() == '-')) {
        return std::nullopt;
    }
    if (!decimal_characters_only(body)) return std::nullopt;
    T value{};
    const auto [end, error] =
        std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    // Tested before the range error, because an out-of-range number still sets the end pointer:
    // "1e50x" is turned down here for its tail.
    if (end != body.data() + body.size()) return std::nullopt;
    if (error == std::errc::result_out_of_range) return out_of_range_value<T>(body);
    if (error != std::errc{} || !std::isfinite(value)) return std::nullopt;
    return value;
}

template <class T>
std::optional<T> read_unsigned(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    T value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number too large for T is an error and does not wrap: "4294967296" gives none for 32 bits.
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> precise_env(std::string_view name) {
    // The view need not end in a null character, and the platform call takes a C string, hence the
    // copy.
    const std::string variable(name);
    std::optional<std::string> value = platform::env_value(variable.c_str());
    if (value && is_valid_utf8(*value)) return value;
    return built_in_value(name);
}

// An empty optional is unequal to any text, which makes an unset switch false here and true in
// switch_not_zero.
bool switch_one(std::string_view name) { return precise_env(name) == "1"; }

bool switch_not_zero(std::string_view name) { return precise_env(name) != "0"; }

bool switch_non_empty(std::string_view name) {
    const auto value = precise_env(name);
    return value && !value->empty();
}

std::optional<float> read_f32(std::string_view text) { return read_float<float>(text); }

std::optional<double> read_f64(std::string_view text) { return read_float<double>(text); }

std::optional<std::uint32_t> read_u32(std::string_view text) { return read_unsigned<std::uint32_t>(text); }

std::optional<std::uint64_t> read_u64(std::string_view text) { return read_unsigned<std::uint64_t>(text); }

std::optional<float> env_f32(std::string_view name) {
    const auto value = precise_env(name);
    // Text that is set but does not read gives none, not the built-in value: KESTRUM_IMEM_YS set
    // to "abc" does not fall back to 2.5.
    return value ? read_f32(*value) : std::nullopt;
}

std::optional<double> env_f64(std::string_view name) {
    const auto value = precise_env(name);
    return value ? read_f64(*value) : std::nullopt;
}

std::optional<std::uint32_t> env_u32(std::string_view name) {
    const auto value = precise_env(name);
    return value ? read_u32(*value) : std::nullopt;
}

std::optional<std::uint64_t> env_u64(std::string_view name) {
    const auto value = precise_env(name);
    return value ? read_u64(*value) : std::nullopt;
}

bool precise_ab_variant(bool shader_f16) {
    const auto value = precise_env("KESTRUM_AB");
    if (value == "1") return true;
    if (value == "0") return false;
    // Because the built-in value is "1", this is reached only when the variable is set to some
    // other text, the empty one included.
    return !shader_f16;
}

}  // namespace kestrum
