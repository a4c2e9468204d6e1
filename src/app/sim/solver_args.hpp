#pragma once
// The argument list of a run: the run's settings as the separate solver executable reads
// them. Every run builds it and its solver handle keeps it.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/settings.hpp"

namespace kestrum {

// A number in plain decimal: the fewest digits that read back to the same value, no
// exponent, no ".0" on whole numbers ("inf", "-inf" and "NaN" for the others).
std::string plain_decimal(double value);

// The arguments for the model file and settings, or the reason the run cannot start.
std::expected<std::vector<std::string>, std::string> settings_to_args(std::string_view model_path,
                                                                      const Settings& settings, double scale);

// The value of the first "--speed-kmh=" argument; none when absent or not a number.
std::optional<double> speed_arg_value(std::span<const std::string> args);

// The scales a run's arguments fix before its solver reports any: the lattice inflow speed
// and the reference length in coarse cells, as the solver plans them, and the number of
// refinement levels below the coarse one.
struct ArgScales {
    double lattice_speed = 0.0;
    double reference_cells = 0.0;
    std::uint32_t refinement_levels = 0;
};

// Those scales; none when an argument they need is missing or the cells cannot be planned.
std::optional<ArgScales> arg_scales(std::span<const std::string> args);

}  // namespace kestrum
