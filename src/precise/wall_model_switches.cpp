/*
 * Rewrites constants in a shader's source text from KESTRUM_ environment variables. The caller's
 * string is the shared state: each apply function reads its switches, looks up the constant by its
 * exact default spelling (the anchor), puts the new value in its place and emits a note. Functions
 * that return std::expected stop at the first anchor they check and do not find, and text changed
 * before that point stays changed. An unset switch leaves its constant at the default. Several
 * switches act only while KESTRUM_IMEM_VEL is on, so its state is read again in more than one
 * group.
 */
#include "precise/wall_model_switches.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/decimal_text.hpp"
#include "core/utf8.hpp"
#include "precise/precise_env.hpp"
#include "precise/shader_switches.hpp"

namespace kestrum {
namespace {

// A number as the shader text takes it: a 32-bit float with a decimal point.
std::string text_number(float value) { return decimal_text(value); }
// A double is narrowed to float before it is spelled out, because the constant is 32-bit in the
// shader. note_number(double) does not narrow, so the digits in a note can differ from those in
// the text.
std::string text_number(double value) { return decimal_text(static_cast<float>(value)); }

std::string note_number(float value) { return plain_decimal_text(value); }
std::string note_number(double value) { return plain_decimal_text(value); }

// Shared gate: the velocity-coupled switches, the beta modes and IMEM_VEL_F do nothing unless this
// holds.
bool velocity_coupling_on() { return switch_one("KESTRUM_IMEM_VEL"); }

// Sets "const NAME=old;" to the value and prints the note (also when the anchor is missing).
void set_number(std::string& text, std::string_view anchor, std::string_view constant, float value,
                std::string_view note) {
    // The anchor must contain the default exactly as the shader spells it, "1.0" and not "1". This
    // function reports no failure, so callers that must stop on a missing constant call
    // require_anchor first.
    replace_anchor(text, anchor, fmt::format("const {}={};", constant, text_number(value)));
    switch_note(note);
}

// ---- Mixing zone ---------------------------------------------------------------------------

struct MixExtent {
    // The defaults match MIX_FRONT=0.0 and MIX_LEN=1.0 in the shader text, so a run without solid
    // cells writes the values already there.
    double front = 0.0;
    double length = 1.0;
};

// The x extent of the finest level's solid cells (mask exactly 1); (0, 1) when there are none.
MixExtent solid_extent(const MixingZoneInputs& inputs) {
    // With a row length of zero the column counter below would have no row end to wrap at.
    if (inputs.finest_nx == 0) return {};
    std::optional<std::uint32_t> lo;
    // Starting at 0 is enough: the first solid cell sets lo and raises hi in the same pass, so hi
    // >= lo whenever lo has a value and the unsigned subtraction at the end cannot wrap.
    std::uint32_t hi = 0;
    std::uint32_t x = 0;
    for (const std::uint32_t m : inputs.finest_mask) {
        if (m == 1) {
            lo = std::min(lo.value_or(x), x);
            hi = std::max(hi, x);
        }
        // The mask is stored with x running fastest, so x is counted along instead of divided out.
        // With finest_nx = 4, entry 5 is seen with x = 1.
        if (++x == inputs.finest_nx) x = 0;
    }
    if (!lo) return {};
    // Both ends are solid cells, hence the extra one: solid columns 10 through 19 give front 10
    // and length 10.
    return {double(*lo), double(hi - *lo) + 1.0};
}

double env_f64_or(std::string_view name, double fallback) { return env_f64(name).value_or(fallback); }

// An explicit strength is taken as given, zero and negative included. Otherwise the strength is
// the finest cell size over a reference size, 3.0 mm by default: a 1.5 mm cell gives 0.5.
double mixing_strength(double finest_cell_mm) {
    if (const auto strength = env_f64("KESTRUM_MIX_STRENGTH")) return *strength;
    // A zero reference would write an infinite strength the compiler refuses.
    const auto reference = env_f64("KESTRUM_MIX_REF_MM");
    return finest_cell_mm / (reference && *reference != 0.0 ? *reference : 3.0);
}

// ---- Beta per wall cell --------------------------------------------------------------------

struct BetaDefaults {
    float a;
    float b;
};

// Supplies A and B where the environment gives none. Mode 0 has returned before this is called, so
// the default branch serves mode 1 and modes above 8, with the same 0.5 and 1.5 the shader text
// carries.
BetaDefaults beta_defaults(std::uint32_t mode) {
    switch (mode) {
        case 2: return {0.0f, 2.0f};
        case 3: return {0.2f, 0.6f};
        case 4: return {0.5f, 1.5f};
        case 5: return {0.1f, 0.5f};
        case 6: return {0.002f, 0.01f};
        case 7: return {0.05f, 0.15f};
        case 8: return {0.1f, 0.4f};
        default: return {0.5f, 1.5f};
    }
}

// The eight constants form one anchor and are replaced together. A change to the order, spacing or
// a default value in the shader text has to be made here too, or the match is lost.
constexpr std::string_view kBetaAnchor =
    "const BETA_MODE=0u;const BETA_LO=0.25;const BETA_HI=0.8;const BETA_A=0.5;const BETA_B=1.5;"
    "const BETA_TF=0.01;const BETA_A2=0.2;const BETA_B2=0.6;";

// An unset or zero mode, or a run without velocity coupling, counts as success and leaves the text
// alone.
std::expected<void, std::string> apply_beta_mode(std::string& text) {
    const auto mode = env_u32("KESTRUM_BETA_MODE");
    if (!mode || *mode == 0 || !velocity_coupling_on()) return {};
    const BetaDefaults by_mode = beta_defaults(*mode);
    const auto value = [](std::string_view name, float fallback) { return env_f32(name).value_or(fallback); };
    // The order is that of the constants after BETA_MODE in the anchor: LO, HI, A, B, TF, A2, B2.
    // Both format calls below pick the values by position, so a reordering here would silently
    // swap constants.
    const std::array<float, 7> v{
        value("KESTRUM_BETA_LO", *mode == 5 ? 1.0f : 0.25f),
        value("KESTRUM_BETA_HI", 0.8f),
        value("KESTRUM_BETA_A", by_mode.a),
        value("KESTRUM_BETA_B", by_mode.b),
        value("KESTRUM_BETA_TF", *mode < 6 ? 0.01f : 0.002f),
        value("KESTRUM_BETA_A2", 0.2f),
        value("KESTRUM_BETA_B2", 0.6f),
    };
    // Checked before the note goes out, so a run that fails here does not first announce a beta
    // mode.
    if (auto present = require_anchor(text, kBetaAnchor, "BETA_MODE niet gevonden"); !present) return present;
    switch_note(fmt::format("wandproef: beta per wandcel, modus {} (lo {} hi {} a {} b {} tf {} a2 {} b2 {})", *mode,
                            note_number(v[0]), note_number(v[1]), note_number(v[2]), note_number(v[3]),
                            note_number(v[4]), note_number(v[5]), note_number(v[6])));
    replace_anchor(text, kBetaAnchor,
                   fmt::format("const BETA_MODE={}u;const BETA_LO={};const BETA_HI={};const BETA_A={};const BETA_B={};"
                               "const BETA_TF={};const BETA_A2={};const BETA_B2={};",
                               *mode, text_number(v[0]), text_number(v[1]), text_number(v[2]), text_number(v[3]),
                               text_number(v[4]), text_number(v[5]), text_number(v[6])));
    return {};
}

// ---- Sharp-edge resolution -----------------------------------------------------------------

// The first two comma-separated pieces that read as numbers; 40 and 100 in their place.
std::array<float, 2> sharp_resolution(std::string_view value) {
    // Numbers are collected in reading order and not by position: "abc,30,80" gives 30 and 80, and
    // "50" gives 50 and the default 100.
    std::vector<float> read;
    std::size_t from = 0;
    // The <= lets the piece after a trailing comma be looked at once: for "5," from equals the
    // size, where substr still accepts the position. After that from is size + 1 and the loop
    // ends.
    while (from <= value.size() && read.size() < 2) {
        // find gives npos when no comma is left; the min turns that into the end of the string, so
        // the last piece has a proper length.
        const std::size_t comma = std::min(value.find(',', from), value.size());
        if (const auto number = read_f32(trim_unicode_space(value.substr(from, comma - from)))) read.push_back(*number);
        from = comma + 1;
    }
    return {read.size() > 0 ? read[0] : 40.0f, read.size() > 1 ? read[1] : 100.0f};
}

}  // namespace

std::uint32_t imem_wm_setting() { return env_u32("KESTRUM_IMEM_WM").value_or(0); }

float imem_tf_setting() { return env_f32("KESTRUM_IMEM_TF").value_or(0.0f); }

void apply_imem_probe_switches(std::string& text) {
    // The iMEM diagnostic needs both variables: the flag alone has no effect while
    // KESTRUM_WALLDIAG is unset or empty.
    if (switch_one("KESTRUM_WALLDIAG_IMEM") && switch_non_empty("KESTRUM_WALLDIAG")) turn_on(text, "WDIAG_IMEM");
    static constexpr std::array<FlagSwitch, 2> kModel{{
        {"KESTRUM_IMEM_PSUB", "IMEM_PSUB", "wandproef: iMEM zonder drukdeel"},
        {"KESTRUM_IMEM_M3", "IMEM_M3", "wandproef: iMEM met 3x3-stelsel (kracht precies langs t)"},
    }};
    apply_flag_switches(text, kModel);
    // Zero, negative and unreadable values leave IMEM_YS at 0.0 and give no note.
    if (const auto ys = env_f32("KESTRUM_IMEM_YS"); ys && *ys > 0.0f) {
        set_number(text, "const IMEM_YS=0.0;", "IMEM_YS", *ys,
                   fmt::format("wandproef: iMEM u_tau op {} cellen", note_number(*ys)));
    }
    static constexpr std::array<FlagSwitch, 1> kSlip{{
        {"KESTRUM_IMEM_SLIP", "IMEM_SLIP", "wandproef: iMEM A (begrensde cel glijdt mee)"},
    }};
    apply_flag_switches(text, kSlip);
}

void apply_mixing_zone(std::string& text, const MixingZoneInputs& inputs) {
    const auto kind = precise_env("KESTRUM_MIX");
    // An unset variable compares unequal to each of the three names, so it leaves here together
    // with unknown names, and kind holds a value from this point on.
    if (kind != "delta" && kind != "pos" && kind != "poslaag") return;
    const std::uint32_t mode = kind == "delta" ? 1 : 2;
    // "poslaag" shares mode 2 with "pos" and differs only in extent: it covers the finest level's
    // full x range from 0, without looking at the mask.
    const MixExtent extent = kind == "poslaag" ? MixExtent{0.0, double(inputs.finest_nx)} : solid_extent(inputs);
    const double strength = mixing_strength(inputs.finest_cell_mm);
    const double a0 = env_f64_or("KESTRUM_MIX_A0", 1.0);
    const double a1 = env_f64_or("KESTRUM_MIX_A1", 2.0);
    const double p0 = env_f64_or("KESTRUM_MIX_P0", 0.3);
    const double p1 = env_f64_or("KESTRUM_MIX_P1", 0.6);
    const double re = inputs.cell_reynolds;
    switch_note(fmt::format(
        "wandproef: MENG {} (voorkant x {}, lengte {} cellen, Re/cel {:.0f}, A {}..{}, P {}..{} x {:.3f})",
        *kind, note_number(extent.front), note_number(extent.length), re, note_number(a0), note_number(a1),
        note_number(p0), note_number(p1), strength));
    // All nine constants sit in one anchor. The strength goes out as its own factor MIX_S; P0 and
    // P1 are written unscaled, just as the note shows them.
    replace_anchor(text,
                   "const MIX_MODE=0u;const MIX_FRONT=0.0;const MIX_LEN=1.0;const MIX_RE=1.0;const MIX_A0=1.0;"
                   "const MIX_A1=2.0;const MIX_P0=0.3;const MIX_P1=0.6;const MIX_S=1.0;",
                   fmt::format("const MIX_MODE={}u;const MIX_FRONT={};const MIX_LEN={};const MIX_RE={};const MIX_A0={};"
                               "const MIX_A1={};const MIX_P0={};const MIX_P1={};const MIX_S={};",
                               mode, text_number(extent.front), text_number(extent.length), text_number(re),
                               text_number(a0), text_number(a1), text_number(p0), text_number(p1),
                               text_number(strength)));
}

std::expected<void, std::string> apply_velocity_coupling(std::string& text) {
    const bool coupled = velocity_coupling_on();
    if (coupled) {
        const float gain = env_f32("KESTRUM_IMEM_VEL_G").value_or(0.2f);
        // The flag and its gain are one anchor, so switching on also writes the gain, 0.2 if none
        // is given.
        replace_anchor(text, "const IMEM_VEL=false;const IMEM_VEL_G=0.2;",
                       fmt::format("const IMEM_VEL=true;const IMEM_VEL_G={};", text_number(gain)));
        switch_note(fmt::format("wandproef: snelheidsgekoppeld wandmodel (G {})", note_number(gain)));
    }
    // The backflow variant modifies the coupled model, so its switch is ignored without the
    // coupling.
    if (coupled && switch_one("KESTRUM_IMEM_VEL_REV")) {
        if (!turn_on(text, "IMEM_VEL_REV")) return std::unexpected(std::string("IMEM_VEL_REV niet gevonden"));
        switch_note("wandproef: snelheidsgekoppeld, doel 0 bij terugstroming (u_x < 0 op het meetpunt)");
    }
    // Unlike the switches around it, WALL_K does not depend on the coupling and takes any readable
    // number, so 0 is written as well.
    if (const auto k = env_f32("KESTRUM_WALL_K")) {
        set_number(text, "const WALL_K=1.0;", "WALL_K", *k,
                   fmt::format("wandproef: wandsterkte WALL_K {}", note_number(*k)));
    }
    // Mixing needs the coupling and a share above zero; otherwise the anchor is not even checked.
    if (const auto mix = env_f32("KESTRUM_IMEM_VEL_MIX"); coupled && mix && *mix > 0.0f) {
        if (auto present = require_anchor(text, "const IMEM_VEL_MIX=0.0;", "IMEM_VEL_MIX niet gevonden"); !present) {
            return present;
        }
        set_number(text, "const IMEM_VEL_MIX=0.0;", "IMEM_VEL_MIX", *mix,
                   fmt::format("wandproef: snelheidsgekoppeld gemengd met iMEM (beta {})", note_number(*mix)));
    }
    return {};
}

std::expected<void, std::string> apply_edge_and_floor(std::string& text) {
    if (const auto brake = env_f32("KESTRUM_EDGE_BRAKE"); brake && *brake > 0.0f) {
        if (auto present = require_anchor(text, "const EDGE_BRAKE=0.0;", "EDGE_BRAKE niet gevonden"); !present) {
            return present;
        }
        set_number(text, "const EDGE_BRAKE=0.0;", "EDGE_BRAKE", *brake,
                   fmt::format("wandproef: remming op scherpe randen (EDGE_BRAKE {})", note_number(*brake)));
    }
    // Any non-empty value switches the rule on. A value without a readable number still does so,
    // with 40 and 100 from sharp_resolution.
    if (switch_non_empty("KESTRUM_SHARP_RES")) {
        constexpr std::string_view anchor = "const SHARP_RES=false;const SHARP_N0=40.0;const SHARP_N1=100.0;";
        if (auto present = require_anchor(text, anchor, "SHARP_RES niet gevonden"); !present) return present;
        const auto [n0, n1] = sharp_resolution(*precise_env("KESTRUM_SHARP_RES"));
        replace_anchor(text, anchor,
                       fmt::format("const SHARP_RES=true;const SHARP_N0={};const SHARP_N1={};", text_number(n0),
                                   text_number(n1)));
        switch_note(fmt::format("wandproef: randregel schaalt met resolutie (N0 {} N1 {} cellen per D)",
                                note_number(n0), note_number(n1)));
    }
    // Here 0 is a real setting, a factor of zero on the floor friction, so presence alone decides.
    // EDGE_BRAKE above needs a value greater than zero.
    if (const auto floor = env_f32("KESTRUM_FLOOR_K")) {
        if (auto present = require_anchor(text, "const FLOOR_K=1.0;",
                                          "assertion failed: shader_src.contains(\"const FLOOR_K=1.0;\")");
            !present) {
            return present;
        }
        set_number(text, "const FLOOR_K=1.0;", "FLOOR_K", *floor,
                   fmt::format("vloerproef: vloerwrijving x {}", note_number(*floor)));
    }
    return {};
}

std::expected<void, std::string> apply_beta_and_nonequilibrium(std::string& text) {
    if (auto beta = apply_beta_mode(text); !beta) return beta;
    if (switch_one("KESTRUM_IMEM_VEL_F") && velocity_coupling_on()) {
        if (auto present = require_anchor(text, "const IMEM_VEL_F=false;",
                                          "assertion failed: shader_src.contains(\"const IMEM_VEL_F=false;\")");
            !present) {
            return present;
        }
        // The result of turn_on is not looked at because the anchor was confirmed just before.
        turn_on(text, "IMEM_VEL_F");
        switch_note("wandproef: snelheidsgekoppeld + wrijvingstekort als kracht");
    }
    // The number is written as it was read. The note has two labels only: 1 is the light form, and
    // every other non-zero value is announced as TBLE 1D.
    if (const std::uint32_t wm = imem_wm_setting(); wm != 0) {
        replace_anchor(text, "const IMEM_WM=0u;", fmt::format("const IMEM_WM={}u;", wm));
        switch_note(fmt::format("wandproef: iMEM niet-evenwicht {}",
                                wm == 1 ? "licht (dp/ds + convectie)" : "TBLE 1D per wandcel"));
    }
    return {};
}

std::expected<void, std::string> apply_imem_variants(std::string& text) {
    static constexpr std::array<FlagSwitch, 1> kDuprat{{
        {"KESTRUM_IMEM_DUPRAT", "IMEM_DUPRAT", "wandproef: iMEM Duprat (wandwet met drukgradiënt)"},
    }};
    apply_flag_switches(text, kDuprat);
    if (const auto law_text = precise_env("KESTRUM_IMEM_WLAW")) {
        const auto law = read_u32(trim_unicode_space(*law_text));
        // Only laws 3 and 4 are selected through this switch. Other numbers and unreadable text
        // leave IMEM_WLAW at 0u without a note or an error.
        if (law && (*law == 3 || *law == 4)) {
            if (auto present = require_anchor(text, "const IMEM_WLAW=0u;", "IMEM_WLAW niet gevonden"); !present) {
                return present;
            }
            replace_anchor(text, "const IMEM_WLAW=0u;", fmt::format("const IMEM_WLAW={}u;", *law));
            switch_note(fmt::format("wandproef: wandwet {} (3 APG Afzal, 4 PGE-WM)", *law));
        }
    }
    static constexpr std::array<FlagSwitch, 1> kAmp{{
        {"KESTRUM_MIX_AMP", "MIX_AMP", "wandproef: MENG sterkte schaalt (zone vast)"},
    }};
    apply_flag_switches(text, kAmp);
    // Variant D is variant C restricted to the cells at the zone's border: it needs both.
    if (switch_one("KESTRUM_IMEM_PATCH_CAP")) {
        turn_on(text, "IMEM_PATCH_CAP");
        turn_on(text, "IMEM_PATCH");
        switch_note("wandproef: iMEM D (groepje alleen bij grens, langs eigen t)");
    }
    // These run after the variant D block, so with both switches set IMEM_PATCH is already on in
    // the text when the first entry is handled.
    static constexpr std::array<FlagSwitch, 3> kVariants{{
        {"KESTRUM_IMEM_PATCH", "IMEM_PATCH", "wandproef: iMEM C (wandsnelheid per groepje cel + wandburen)"},
        {"KESTRUM_IMEM_SHARE", "IMEM_SHARE", "wandproef: iMEM B (glijden + tekort naar vrije buren)"},
        {"KESTRUM_IMEM_FULL", "IMEM_FULL", "wandproef: iMEM volle vector (alle niet-drukkracht naar tau_w)"},
    }};
    apply_flag_switches(text, kVariants);
    if (const float tf = imem_tf_setting(); tf > 0.0f) {
        set_number(text, "const IMEM_TF=0.0;", "IMEM_TF", tf,
                   fmt::format("wandproef: iMEM tijdfilter beta {}", note_number(tf)));
    }
    return {};
}

}  // namespace kestrum
