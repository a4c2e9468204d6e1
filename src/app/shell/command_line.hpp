#pragma once
// The command line: option texts applied to the application state strictly in order,
// so a later option overrides an earlier one. The parser only records what is asked
// for; the set-up, the tick and the frame carry it out.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/app_state.hpp"
#include "app/shell/float_text.hpp"

namespace kestrum {

// Applies the arguments (without the program name). The first failure ends the parse
// with its one-line text; the state keeps what the options before it set.
std::expected<void, std::string> parse_command_line(AppState& state, std::span<const std::string> args);

// The arguments that do not begin with "--speed-kmh=", each as text with invalid UTF-8
// replaced by U+FFFD: two runs whose lists agree here differ at most in wind speed.
std::vector<std::string> without_speed_argument(std::span<const std::string> args);

// Number texts of option values, independent of the locale.
// A decimal unsigned 64-bit count with an optional leading "+".
std::expected<std::uint64_t, std::string> parse_batch_count(std::string_view text);

}  // namespace kestrum
