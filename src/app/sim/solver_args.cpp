/*
 * Writes a run's settings as a list of text arguments and reads single values back out of such a
 * list. The settings first pass the start check, so settings that cannot run give its refusal text
 * instead of a list. The readers find an argument by its prefix and answer with nothing when it is
 * missing or malformed, and the scales are worked out again from the length, levels and cell size
 * found there.
 */
#include "app/sim/solver_args.hpp"

#include <cmath>

#include <fmt/format.h>

#include "app/project/json.hpp"
#include "app/sim/run_setup.hpp"
#include "refine/plan/physical_setup.hpp"
#include "refine/plan/refinement_plan.hpp"

namespace kestrum {

// NaN and the infinities are handled first because JSON has no number form for them; everything
// else takes the JSON writer's form.
std::string plain_decimal(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0.0 ? "inf" : "-inf";
    std::string text;
    write_json_number(value, text);
    return text;
}

std::expected<std::vector<std::string>, std::string> settings_to_args(std::string_view model_path,
                                                                      const Settings& settings, double scale) {
    const auto run = check_start(settings, scale);
    if (!run) return std::unexpected(run.error());
    const auto n = plain_decimal;
    // The model path is an element of its own, so spaces in it need no quoting. The prefixes must
    // match the tables in the separate solver's argument reader, which refuses an unknown argument
    // and a missing required one.
    std::vector<std::string> args{
        "--run-stl",
        std::string(model_path),
        "--solver=" + run->solver_mode,
        "--levels=" + run->cell_levels,
        "--batches=32",
        "--speed-kmh=" + n(run->speed_kmh),
        "--reference-length=" + n(run->length),
        "--smallest-cell-mm=" + n(run->cell_min),
        "--unit=" + n(run->unit_scale),
        "--up=" + run->up,
        "--front=" + run->front,
        "--domain-front=" + n(run->dom_front),
        "--domain-back=" + n(run->dom_back),
        "--domain-side=" + n(run->dom_side),
        "--domain-top=" + n(run->dom_top),
        "--clearance-m=" + n(run->clearance),
        "--floor=" + run->floor,
    };
    if (run->symmetry) args.emplace_back("--symmetry");
    // A NaN shift counts as a shift.
    if (!(run->shift_x == 0.0 && run->shift_y == 0.0 && run->shift_z == 0.0)) {
        // Left out when all three shifts are zero, which is also the default in the description,
        // so reading the list back gives the same shift.
        args.push_back(fmt::format("--model-shift={},{},{}", n(run->shift_x), n(run->shift_y), n(run->shift_z)));
    }
    // The argument is written only for an anchored run because the reader takes its mere presence
    // as the anchor being on.
    if (run->anchored) {
        args.push_back(fmt::format("--domain-anchor={},{},{},{}", n(run->anchor_x), n(run->anchor_y),
                                   n(run->anchor_z), n(run->anchor_clearance)));
    }
    // One argument per wheel, with the eight numbers in the order the reader expects: centre,
    // radius, axis, width.
    for (const TunnelWheel& wheel : run->wheels) {
        args.push_back(fmt::format("--wheel={},{},{},{},{},{},{},{}", n(wheel.centre[0]), n(wheel.centre[1]),
                                   n(wheel.centre[2]), n(wheel.radius), n(wheel.axis[0]), n(wheel.axis[1]),
                                   n(wheel.axis[2]), n(wheel.width)));
    }
    if (run->floor != "off") args.emplace_back("--experimental-floor-contact");
    return args;
}

namespace {

// The first match wins. The result is a view into the argument's own string, so it is valid only
// as long as the list is alive and unchanged.
std::optional<std::string_view> arg_text(std::span<const std::string> args, std::string_view prefix) {
    for (const std::string& arg : args) {
        if (arg.starts_with(prefix)) return std::string_view(arg).substr(prefix.size());
    }
    return std::nullopt;
}

// None stands for a missing argument and for one that is not a number alike; callers cannot tell
// the two apart.
std::optional<double> number_arg(std::span<const std::string> args, std::string_view prefix) {
    const auto text = arg_text(args, prefix);
    if (!text) return std::nullopt;
    return parse_f64_text(*text);
}

}  // namespace

std::optional<double> speed_arg_value(std::span<const std::string> args) {
    return number_arg(args, "--speed-kmh=");
}

// All or nothing: without any one of the four arguments, or when the levels are not a whole number
// or the cells cannot be planned, there are no scales at all.
std::optional<ArgScales> arg_scales(std::span<const std::string> args) {
    const auto solver = arg_text(args, "--solver=");
    const auto length = number_arg(args, "--reference-length=");
    const auto cell = number_arg(args, "--smallest-cell-mm=");
    const auto levels_text = arg_text(args, "--levels=");
    if (!solver || !length || !cell || !levels_text) return std::nullopt;
    const auto levels = parse_u32_text(*levels_text);
    if (!levels) return std::nullopt;
    // The list does not hold the coarse cell count, so it is planned again from the reference
    // length, the level count and the smallest cell.
    const auto cells = plan_cells(*length, *levels, *cell);
    if (!cells) return std::nullopt;
    return ArgScales{.lattice_speed = lattice_inflow_speed_of(*solver),
                     .reference_cells = static_cast<double>(cells->coarse_cells),
                     .refinement_levels = *levels};
}

}  // namespace kestrum
