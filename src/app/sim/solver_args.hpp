#pragma once
// The argument list of a run: the run's settings as the separate solver executable reads
// them. Every run builds it and its solver handle keeps it.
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

}  // namespace kestrum
