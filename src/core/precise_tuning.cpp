/*
 * Writes and reads the process-wide tuning record. Setters that take a position check it, change
 * the group under its lock and, for some positions, also turn on the switch at the group's head or
 * a knob flag; the knobs are stored after the lock is released, and nothing here clears them.
 * Readers copy a group whole, and where NaN means unset two of them put fallbacks in its place, so
 * those defaults are decided at reading time, not when values are set.
 */
#include "core/precise_tuning.hpp"

#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "core/fatal_error.hpp"

namespace kestrum {

namespace {

void check_index(std::size_t index, std::size_t size, const char* setter) {
    // Called before the group is locked, so a refused position changes nothing.
    if (index >= size) throw FatalError(fmt::format("{}: index {} is outside the group", setter, index));
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

double or_default(double value, double fallback) { return std::isnan(value) ? fallback : value; }

}  // namespace

PreciseTuning& precise_tuning() {
    static PreciseTuning tuning;
    return tuning;
}

double precise_sharp_cosine() {
    return std::bit_cast<double>(precise_tuning().precise_sharp_cosine_bits.load());
}

void set_precise_sharp_cosine(double cosine) {
    precise_tuning().precise_sharp_cosine_bits.store(std::bit_cast<std::uint64_t>(cosine));
}

bool is_precise_sharp_cosine(double cosine) {
    // Compared as integers because a NaN, such as the initial pattern, is not equal to itself as a
    // double.
    return std::bit_cast<std::uint64_t>(cosine) ==
           precise_tuning().precise_sharp_cosine_bits.load();
}

double sharp_cosine_from_degrees(double degrees) {
    if (std::isnan(degrees)) return 0.94;
    // The factor is pi/180: 60 degrees give about 0.5 and 180 give -1.
    return std::cos(degrees * 0.017453292519943295);
}

void set_sharp_ramp(double millimetres) {
    // max(value, 0) with NaN giving 0, as a comparison-based maximum does.
    precise_tuning().sharp_ramp.store(millimetres > 0.0 ? millimetres : 0.0);
}

void set_lead_deg(double degrees) {
    PreciseTuning& t = precise_tuning();
    t.lead_deg.store(degrees);
    t.knob_k_lead.store(1);
}

void set_sharp_mix(double value) {
    precise_tuning().sharp_mix.store(value);
    // Goes through the group setter, which also stores knob_two.
    set_sharp_two(0, 1.0);
}

void set_sharp_k(std::size_t index, double value) {
    check_index(index, KnikGroup{}.size(), "set_sharp_k");
    PreciseTuning& t = precise_tuning();
    t.knik.update([&](KnikGroup& g) { g[index] = value; });
    // Only the two positions that read_sharp_k tests for being set turn the knob on.
    if (index <= 1) t.knob_k_lead.store(1);
}

void set_sharp_two(std::size_t index, double value) {
    check_index(index, SharpTwoGroup{}.size(), "set_sharp_two");
    enum { kTwo, kDir, kDirLo, kDirHi, kTurb, kTurbLo, kTurbHi };
    PreciseTuning& t = precise_tuning();
    bool two_on = false;
    t.sharp_two.update([&](SharpTwoGroup& g) {
        // With the initial group, writing 0.6 at position 2 sets sharpDir to 1, and the last
        // branch below then sets sharpTwo to 1.
        g[index] = value;
        if (index == kDirLo || index == kDirHi) g[kDir] = 1.0;
        if (index == kTurbLo || index == kTurbHi) {
            g[kTurb] = 1.0;
            g[kTwo] = 1.0;
            two_on = true;
        } else if (g[kTwo] > 0.0 || g[kDir] > 0.0 || g[kTurb] > 0.0) {
            // Also reached when position 0 itself is written as 0 while sharpDir or sharpTurb is
            // on, so sharpTwo stays 1.
            g[kTwo] = 1.0;
            two_on = true;
        }
    });
    if (two_on) t.knob_two.store(1);
}

void set_sharp_attach(std::size_t index, double value) {
    check_index(index, AttachGroup{}.size(), "set_sharp_attach");
    precise_tuning().attach.update([&](AttachGroup& g) {
        g[index] = value;
        // Writing a bound switches the group on; position 0 keeps the value given.
        if (index != 0) g[0] = 1.0;
    });
}

void set_sharp_app(std::size_t index, double value) {
    check_index(index, AppGroup{}.size(), "set_sharp_app");
    PreciseTuning& t = precise_tuning();
    // Position 0 given 0, a negative number or NaN is stored but leaves both knobs as they were.
    const bool switch_on = index != 0 || value > 0.0;
    t.sharp_app.update([&](AppGroup& g) {
        g[index] = value;
        if (switch_on) g[0] = 1.0;
    });
    if (switch_on) {
        t.knob_app.store(1);
        t.knob_two.store(1);
    }
}

void set_coarse_cs(double value) {
    precise_tuning().coarse_cs.update([&](double& v) { v = value; });
}

std::expected<void, std::string> parse_precise_collision(std::string_view text) {
    const std::string word = ascii_lower(trim(text));
    std::uint8_t choice = 0;
    if (word == "0" || word == "cumulant" || word == "pcum") {
        choice = 0;
    } else if (word == "1" || word == "hrr") {
        choice = 1;
    } else if (word == "2" || word == "mrt") {
        choice = 2;
    } else {
        // The message quotes the trimmed, lower-case word, not the text as typed.
        return std::unexpected(fmt::format("unknown Precise collision '{}' (cumulant, hrr, mrt)", word));
    }
    precise_tuning().precise_collision.store(choice);
    return {};
}

std::optional<KnikGroup> read_sharp_k() {
    const PreciseTuning& t = precise_tuning();
    KnikGroup g = t.knik.read();
    if (std::isnan(g[0]) && std::isnan(g[1])) return std::nullopt;
    // With sharpKA 0.7, the rest of the group unset and sharp_k 0.45, the result is 0.7, 0.45, 25,
    // 90.
    const double strength = or_default(t.sharp_k.load(), 1.0);
    return KnikGroup{or_default(g[0], strength), or_default(g[1], strength), or_default(g[2], 25.0),
                     or_default(g[3], 90.0)};
}

AppGroup read_sharp_app() { return precise_tuning().sharp_app.read(); }

std::optional<std::pair<double, double>> read_sharp_attach() {
    const AttachGroup g = precise_tuning().attach.read();
    // The negated test makes NaN count as off as well.
    if (!(g[0] > 0.0)) return std::nullopt;
    return std::pair{or_default(g[1], 0.2), or_default(g[2], 0.6)};
}

SharpTwoGroup read_sharp_two() { return precise_tuning().sharp_two.read(); }

double read_coarse_cs() { return precise_tuning().coarse_cs.read(); }

bool any_hrr_flag() {
    const PreciseTuning& t = precise_tuning();
    return t.hrr_reuse.load() != 0 || t.hrr_coarse.load() != 0 || t.hrr_shared.load() != 0;
}

}  // namespace kestrum
