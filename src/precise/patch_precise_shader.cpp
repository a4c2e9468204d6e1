/*
 * Picks the base or the A/B shader text and rewrites constants and expressions in it according to
 * environment switches, before anything is compiled. One string passes through the steps in turn,
 * and each step edits what the ones before it left. The LES, coupling, edge, beta and imem steps,
 * the constant settings and the band step can stop the chain with a message, which the caller gets
 * instead of a text. The fused kernel is appended last, so it is made from the fully edited text.
 */
#include "precise/patch_precise_shader.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "core/decimal_text.hpp"
#include "core/precise_tuning.hpp"
#include "precise/precise_ab_wgsl.hpp"
#include "precise/precise_base_wgsl.hpp"
#include "precise/precise_env.hpp"
#include "precise/shader_switches.hpp"

namespace kestrum {
namespace {

// The note is derived from the text after the replacement, not from the switch, so it reports what
// will really be compiled. The base text has no such choice and returns before any note.
std::string chosen_text(bool shader_f16) {
    if (!precise_ab_variant(shader_f16)) return std::string(kPreciseBaseText);
    std::string text(kPreciseAbText);
    if (switch_one("KESTRUM_AB_FAST")) replace_anchor(text, "const AB_DEAD=true;", "const AB_DEAD=false;");
    const bool exact = text.find("const AB_DEAD=true;") != std::string::npos;
    switch_note(fmt::format("Precise A/B 16-bit populations: {}", exact ? "exact" : "fast"));
    return text;
}

// Values other than cel and vlak leave WV_MODE at 0 and print nothing. WDIAG follows
// KESTRUM_WALLDIAG, the same switch by which build_level enlarges the finest level's diagnostic
// buffer.
void apply_wall_velocity_source(std::string& text) {
    const auto source = precise_env("KESTRUM_WALLVEL");
    if (source == "cel") {
        replace_anchor(text, "const WV_MODE=0u;", "const WV_MODE=1u;");
        switch_note("wandproef: u_t voor de wandwet uit de cel zelf");
    } else if (source == "vlak") {
        replace_anchor(text, "const WV_MODE=0u;", "const WV_MODE=2u;");
        switch_note("wandproef: u_t voor de wandwet uit het raakvlak (gewichten 1-2-1)");
    }
    if (switch_non_empty("KESTRUM_WALLDIAG")) turn_on(text, "WDIAG");
}

std::expected<void, std::string> apply_les_switches(std::string& text) {
    if (switch_one("KESTRUM_LES_FLAT")) {
        // Turning the isChild test into a constant true makes the early return of 1.0 hold on
        // child levels too.
        if (!replace_anchor(text, "fn lesScale(c:vec3i)->f32{if(!isChild()){return 1.0;}",
                            "fn lesScale(c:vec3i)->f32{if(true){return 1.0;}")) {
            return std::unexpected(std::string("lesScale niet gevonden"));
        }
        switch_note("proef: lesScale = 1 (geen Cs-verhoging aan kindlaagranden)");
    }
    if (switch_one("KESTRUM_WALE")) {
        // The literal .01 is 0.1 squared, so a p.model.z of 0.1 gives the same floor as before and
        // 0.2 gives four times as much.
        if (!replace_anchor(text, "18.0*.01*ls*ls*norm", "18.0*p.model.z*p.model.z*ls*ls*norm")) {
            return std::unexpected(std::string("WALE-ondergrens niet gevonden"));
        }
        const double cs = precise_tuning().smag_cs.load();
        switch_note(fmt::format("proef: WALE in de LES-zone (Cw 0,5), Smagorinsky-ondergrens Cs = smagCs {}",
                                plain_decimal_text(std::isnan(cs) ? 0.0 : cs)));
    }
    return {};
}

void apply_speed_switches(std::string& text) {
    static constexpr std::array<FlagSwitch, 4> kTables{{
        {"KESTRUM_LR_EPLAN", "LR_EPLAN", "snelheid: LR explode uit brontabel"},
        {"KESTRUM_LR_CPLAN", "LR_CPLAN", "snelheid: LR collect uit brontabel"},
        {"KESTRUM_LR_BULKSLOT", "LR_BULKSLOT", "snelheid: LR bulk met 8 opgezochte blokjes"},
        {"KESTRUM_NC_DIRECT", "NC_DIRECT", "snelheid: nc-basis direct uit de cache"},
    }};
    apply_flag_switches(text, kTables);
    // population_buffers reads this switch too and then reserves 100 instead of 80 words per wall
    // cell, so both places must keep testing it alike.
    if (switch_not_zero("KESTRUM_WALL_CACHE")) {
        turn_on(text, "WCACHE");
        switch_note("snelheid: vaste wandgeometrie per wandcel gecachet");
    }
    if (switch_not_zero("KESTRUM_LR_GLIST")) {
        turn_on(text, "LR_GLIST");
        switch_note("snelheid: LR gather alleen over bedekte oudercellen");
    }
}

}  // namespace

std::expected<PatchedPreciseShader, std::string> patch_precise_shader(bool shader_f16,
                                                                      const MixingZoneInputs& mixing_zone) {
    std::string text = chosen_text(shader_f16);
    apply_wall_velocity_source(text);
    if (auto les = apply_les_switches(text); !les) return std::unexpected(les.error());
    apply_imem_probe_switches(text);
    apply_mixing_zone(text, mixing_zone);
    if (auto coupling = apply_velocity_coupling(text); !coupling) return std::unexpected(coupling.error());
    if (auto edges = apply_edge_and_floor(text); !edges) return std::unexpected(edges.error());
    if (auto beta = apply_beta_and_nonequilibrium(text); !beta) return std::unexpected(beta.error());
    apply_speed_switches(text);
    if (auto variants = apply_imem_variants(text); !variants) return std::unexpected(variants.error());
    if (const auto settings = precise_env("KESTRUM_DEF")) {
        // The text is moved in and comes back through the result; after a failure it is gone,
        // which is harmless because the function returns at once.
        auto set = apply_const_settings(std::move(text), *settings, "KESTRUM_DEF", "wandproef: ");
        if (!set) return std::unexpected(set.error());
        text = std::move(*set);
    }
    if (!switch_one("KESTRUM_LR_FUSE")) return PatchedPreciseShader{std::move(text), false};
    switch_note("snelheid: LR bulk + wand samengevoegd (bandStep)");
    auto fused = append_band_step(std::move(text));
    if (!fused) return std::unexpected(fused.error());
    return PatchedPreciseShader{std::move(*fused), true};
}

}  // namespace kestrum
