/*
 * Reads the process-wide tuning values and the environment-backed groups at each call and turns
 * them into named override entries and report texts. The entries go through one helper that keeps
 * the first value given for a name, so the order of the builder calls settles conflicts: the
 * caller's own entries, then collision, sharp-edge, coarse and wall entries. The two text
 * functions read the same tuning again and repeat the fallback numbers, so a changed default such
 * as 0.98 or 0.95 has to be changed in the list builders and in the texts alike. No state is kept
 * between calls.
 */
#include "precise/precise_options.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <span>

#include <fmt/format.h>

#include "core/decimal_text.hpp"
#include "core/fatal_error.hpp"
#include "core/precise_tuning.hpp"
#include "precise/precise_env.hpp"

namespace kestrum {
namespace {

// NaN is the mark for "not set", so 0 is a real setting: or_value(NaN, 0.98) gives 0.98, while
// or_value(0, 0.98) gives 0.
double or_value(double value, double fallback) { return std::isnan(value) ? fallback : value; }

std::string number(double value) { return plain_decimal_text(value); }

std::string_view flag_text(bool on) { return on ? "true" : "false"; }

bool on(const std::atomic<std::uint8_t>& flag) { return flag.load() != 0; }

// The first value under a name stays and a later one is dropped without a message. Callers rely on
// this when two switches imply the same constant, as NO_MASS can come from both IMEM and the P6
// wall.
void add(OverrideList& list, std::string_view name, double value) {
    const bool named = std::any_of(list.begin(), list.end(), [&](const auto& entry) { return entry.first == name; });
    if (!named) list.emplace_back(std::string(name), value);
}

void tuning_line(const std::string& line) { fmt::print(stderr, "{}\n", line); }

// Both report texts pass the collision choice through here, so a value above 2 ends them with a
// FatalError instead of a wrong label.
std::string_view collision_name(std::uint8_t choice) {
    switch (choice) {
        case 0: return "cumulant";
        case 1: return "HRR";
        case 2: return "MRT";
        default: throw FatalError(fmt::format("Precise collision choice {} is outside 0..2", choice));
    }
}

// "(a, b, c)" of a group's values.
std::string group_text(std::span<const double> values) {
    // The separator goes before every value but the first, so an empty group gives "()".
    std::string text = "(";
    for (std::size_t k = 0; k < values.size(); ++k) text += (k ? ", " : "") + number(values[k]);
    return text + ")";
}

void add_sharp_edge_entries(OverrideList& list) {
    const PreciseTuning& t = precise_tuning();
    if (on(t.sharp_flow)) add(list, "SHARP_FLOW", 1);
    // Element 0 is the group's switch and elements 1 to 4 are its numbers; they are entered
    // together or not at all.
    if (const AppGroup app = read_sharp_app(); app[0] > 0) {
        add(list, "SHARP_APP", 1);
        add(list, "APP_LO", app[1]);
        add(list, "APP_HI", app[2]);
        add(list, "APP_J0", app[3]);
        add(list, "APP_J1", app[4]);
        tuning_line(fmt::format("kestrum sharpApp lo {} hi {} j {}..{}", number(app[1]), number(app[2]),
                                number(app[3]), number(app[4])));
    }
    // Tested against NaN and not against 0, so a lead of 0 is entered. The printed line also shows
    // the lead angle, even when that angle gets no entry below.
    if (const double lead = t.sharp_lead.load(); !std::isnan(lead)) {
        add(list, "SHARP_LEAD", lead);
        tuning_line(fmt::format("kestrum sharpLead {}, leadDeg {}", number(lead), number(t.lead_deg.load())));
    }
    // A comparison with NaN is false, so an unset angle is left out here just like 0 or a negative
    // one.
    if (const double degrees = t.lead_deg.load(); degrees > 0) add(list, "LEAD_DEG", degrees);
    if (t.sharp_ramp.load() > 0) add(list, "SHARP_RAMP", 1);
    // One read serves three independent groups: element 0 switches SHARP_TWO, element 1 switches
    // the direction limits in 2 and 3, and element 4 switches the turbulence limits in 5 and 6.
    // Each can be on without the others.
    const SharpTwoGroup two = read_sharp_two();
    if (two[0] > 0) add(list, "SHARP_TWO", 1);
    if (switch_one("KESTRUM_TUNNEL2")) {
        add(list, "TUNNEL2", 1);
        add(list, "P_OUT", 1);
    }
    if (const double mix = t.sharp_mix.load(); !std::isnan(mix)) {
        add(list, "SHARP_MIX", mix);
        tuning_line(fmt::format("kestrum sharpMix {}", number(mix)));
    }
    if (two[1] > 0) {
        add(list, "SHARP_DIR", 1);
        add(list, "DIR_LO", two[2]);
        add(list, "DIR_HI", two[3]);
    }
    if (two[4] > 0) {
        add(list, "SHARP_TURB", 1);
        add(list, "TURB_LO", two[5]);
        add(list, "TURB_HI", two[6]);
    }
    if (const auto attach = read_sharp_attach()) {
        add(list, "SHARP_ATTACH", 1);
        add(list, "ATT_LO", attach->first);
        add(list, "ATT_HI", attach->second);
    }
}

void add_wall_entries(OverrideList& list, double finest_cell_mm) {
    const PreciseTuning& t = precise_tuning();
    // The four numbers belong to the constants by position, so the order of this array and of
    // these entries must stay the same.
    if (const auto knik = read_sharp_k()) {
        add(list, "KNIK_ON", 1);
        add(list, "SHARP_K_A", (*knik)[0]);
        add(list, "SHARP_K_B", (*knik)[1]);
        add(list, "KNIK_A", (*knik)[2]);
        add(list, "KNIK_B", (*knik)[3]);
    }
    if (on(t.log_yc)) add(list, "LOG_YC", 1);
    if (on(t.spalding)) add(list, "SPALDING", 1);
    // The probe height is turned from millimetres into finest cells: 0.5 mm on a 2 mm cell gives
    // 0.25. The two tests keep out NaN and a division by zero.
    if (const double probe = t.probe_mm.load(); probe > 0 && finest_cell_mm > 0) {
        add(list, "Y_FIX", probe / finest_cell_mm);
    }
    if (const double k = t.sharp_k.load(); !std::isnan(k)) add(list, "SHARP_K", k);
    if (const double cap = t.cap_u.load(); !std::isnan(cap)) add(list, "CAP_U", cap);
    if (switch_one("KESTRUM_IMEM")) {
        add(list, "IMEM", 1);
        // Looked at only when IMEM itself is on; alone this switch adds nothing.
        if (switch_one("KESTRUM_IMEM_NOMASS")) add(list, "NO_MASS", 1);
    }
    // The P6 wall brings a fixed set of constants and ends the function, so the two flags below
    // are not consulted. NO_KUIL is already part of the set.
    if (on(t.wall_p6)) {
        for (const char* name : {"PONSIN", "PONSIN_OWN", "NO_MASS", "NO_KUIL", "YC_OWN", "PC"}) add(list, name, 1);
        return;
    }
    if (on(t.no_kuil)) add(list, "NO_KUIL", 1);
    if (on(t.no_cap)) add(list, "NO_CAP", 1);
}

double sharp_cosine() { return sharp_cosine_from_degrees(precise_tuning().sharp_deg.load()); }

// The wall, sharp-edge and HRR values must be off or unset, while the SA flag must be on. Values
// tested with isnan count as set even at 0, so a probe of 0 mm still brings the summary line. The
// negated "> 0" tests let NaN count as off.
bool summary_is_quiet() {
    const PreciseTuning& t = precise_tuning();
    const SharpTwoGroup two = read_sharp_two();
    return on(t.precise_sa) && !on(t.no_kuil) && !on(t.no_cap) && !on(t.wall_p6) && std::isnan(t.cap_u.load()) &&
           std::isnan(t.sharp_k.load()) && std::isnan(t.probe_mm.load()) && !on(t.log_yc) && !on(t.spalding) &&
           !read_sharp_k() && !on(t.sharp_flow) && std::isnan(t.sharp_lead.load()) && !(read_sharp_app()[0] > 0) &&
           !(t.sharp_ramp.load() > 0) && !read_sharp_attach() && !(two[0] > 0) && !(read_coarse_cs() > 0) &&
           !any_hrr_flag();
}

}  // namespace

OverrideList precise_collision_options() {
    const PreciseTuning& t = precise_tuning();
    // Loaded once, so both tests and the COLL entry see the same choice even if the tuning changes
    // during the call.
    const std::uint8_t choice = t.precise_collision.load();
    OverrideList list;
    if (choice == 0) return list;
    add(list, "COLL", choice);
    if (choice == 1) {
        add(list, "HRR_SIGMA", or_value(t.hrr_sigma.load(), 0.98));
        add(list, "HRR_SIGMA_WALL", or_value(t.hrr_sigma_wall.load(), 1.0));
        const double bulk = t.hrr_bulk.load();
        // The setting becomes a plain 0 or 1: unset gives 1, 0.6 gives 1, and 0.5 or less gives 0.
        add(list, "HRR_BULK1", std::isnan(bulk) || bulk > 0.5 ? 1 : 0);
    }
    return list;
}

OverrideList precise_base_options(OverrideList own, bool moving, double finest_cell_mm) {
    const PreciseTuning& t = precise_tuning();
    OverrideList list;
    // Entered first, so the pipeline's own value wins over a tuning value of the same name. Going
    // through the helper also reduces duplicates within this list to the first one.
    for (auto& [name, value] : own) add(list, name, value);
    add(list, "MASS_F", or_value(t.mass_f.load(), 0.95));
    // The flag has the opposite sense of the constant: plain cumulant on means PCUM 0.
    add(list, "PCUM", on(t.plain_cumulant) ? 0 : 1);
    add(list, "PRECISE_MOVING", moving ? 1 : 0);
    for (const auto& [name, value] : precise_collision_options()) add(list, name, value);
    add_sharp_edge_entries(list);
    if (on(t.hrr_reuse)) add(list, "HRR_REUSE", 1);
    if (on(t.hrr_coarse)) add(list, "HRR_COARSE", 1);
    if (on(t.hrr_shared)) add(list, "HRR_SHARED", 1);
    if (const double coarse = read_coarse_cs(); coarse > 0) {
        // The "all" switch is entered only together with a coarse constant above 0.
        add(list, "COARSE_CS", coarse);
        if (on(t.coarse_all)) add(list, "COARSE_ALL", 1);
    }
    add_wall_entries(list, finest_cell_mm);
    return list;
}

std::optional<std::string> precise_summary_line(double finest_cell_mm) {
    if (summary_is_quiet()) return std::nullopt;
    const PreciseTuning& t = precise_tuning();
    const bool p6 = on(t.wall_p6);
    const auto knik = read_sharp_k();
    const auto attach = read_sharp_attach();
    const SharpTwoGroup two = read_sharp_two();
    const std::string knik_text = knik ? group_text(*knik) : "none";
    // The temporary array lives until the end of this full expression, so the span that group_text
    // reads stays valid while the text is built.
    const std::string attach_text =
        attach ? group_text(std::array<double, 2>{attach->first, attach->second}) : std::string("none");
    // The arguments fill the placeholders by position, so a new field needs its argument at the
    // same place. The dimple limit shows "off" for its own flag or for P6, because P6 brings
    // NO_KUIL too. The bulk value is printed as set, not as the 0 or 1 that the override list
    // holds.
    return fmt::format(
        "Precise basis (BOTSING-BASIS): wall {}, SA (window) {}, dimple limit {}, U cap {} (x{}), MASS_F {}, "
        "RANS layer {}, collision {}, Smagorinsky Cs {}, HRR sigma {} / wall {} / bulk-to-eq {}, sharp cos {}, "
        "sharp strength {}, log-wall probe {} mm (finest cell {} mm), log-wall real distance {}, Spalding {}, "
        "knik strength {}, flow-weighted {}, ramp {} mm, attach {}, two/dir/turb {}, coarse Cs {}, "
        "HRR reuse/coarse/shared {}/{}/{}",
        p6 ? "P6 (Ponsin, no mass corr., no dimple limit)" : "v085 log", on(t.precise_sa) ? "on" : "off",
        on(t.no_kuil) || p6 ? "off" : "on", on(t.no_cap) ? "off" : "on", number(or_value(t.cap_u.load(), 1.5)),
        number(or_value(t.mass_f.load(), 0.95)), number(or_value(t.rans_layer.load(), 2.0)),
        collision_name(t.precise_collision.load()), number(or_value(t.smag_cs.load(), 0.0)),
        number(or_value(t.hrr_sigma.load(), 0.98)), number(or_value(t.hrr_sigma_wall.load(), 1.0)),
        number(or_value(t.hrr_bulk.load(), 1.0)), number(sharp_cosine()), number(or_value(t.sharp_k.load(), 1.0)),
        number(or_value(t.probe_mm.load(), 0.0)), number(finest_cell_mm), flag_text(on(t.log_yc)),
        flag_text(on(t.spalding)), knik_text, flag_text(on(t.sharp_flow)), number(t.sharp_ramp.load()), attach_text,
        group_text(two), number(read_coarse_cs()), flag_text(on(t.hrr_reuse)), flag_text(on(t.hrr_coarse)),
        flag_text(on(t.hrr_shared)));
}

std::string precise_collision_suffix() {
    const PreciseTuning& t = precise_tuning();
    const std::uint8_t choice = t.precise_collision.load();
    const std::string_view name = collision_name(choice);
    const double cs = t.smag_cs.load();
    const double c_des = t.c_des.load();
    const double cosine = sharp_cosine();
    // Unset and set to the default count as the same: Cs 0 or NaN, C_DES 0.7 or NaN, and a sharp
    // angle that is unset or whose cosine equals 0.94 exactly. HRR values alone do not end the
    // quiet state, since they matter only with another collision choice.
    const bool quiet = choice == 0 && (cs == 0 || std::isnan(cs)) && (std::isnan(c_des) || c_des == 0.7) &&
                       (std::isnan(t.sharp_deg.load()) || cosine == 0.94);
    if (quiet) return {};
    return fmt::format("; collision {} (sigma {}, wall {}, bulk-to-eq {}), Smagorinsky Cs {}, C_DES {}, sharp cos {}",
                       name, number(or_value(t.hrr_sigma.load(), 0.98)), number(or_value(t.hrr_sigma_wall.load(), 1.0)),
                       number(or_value(t.hrr_bulk.load(), 1.0)), number(or_value(cs, 0.0)),
                       number(or_value(c_des, 0.7)), number(cosine));
}

}  // namespace kestrum
