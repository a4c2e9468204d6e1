#pragma once
// Whether a running solver can take new settings in place: the arguments of a run that only
// a restart can change. Two runs whose reduced argument lists are equal (same count, equal
// one by one) differ at most in the wind speed, the clearance, the model shift, the domain
// anchor and the wheels, which a running solver takes as they come.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrum {

// Copies of the arguments that begin with none of the in-place prefixes, in list order.
std::vector<std::string> restart_relevant_args(std::span<const std::string> args);

// The next such argument from `position` on, a copy; `position` moves past it. None at the end.
std::optional<std::string> next_restart_relevant_arg(std::span<const std::string> args, std::size_t& position);

}  // namespace kestrum
