#include "app/link/restart_arguments.hpp"

#include <array>
#include <string_view>

namespace kestrum {

namespace {

// Arguments a running solver takes without a restart. Compared byte for byte at the start
// of the text: the prefixes are ASCII, so a byte that is not valid UTF-8 never matches one,
// just as a replaced sequence would not.
constexpr std::array<std::string_view, 5> kInPlacePrefixes{"--speed-kmh=", "--clearance-m=", "--model-shift=",
                                                           "--domain-anchor=", "--wheel="};

bool takes_effect_in_place(std::string_view arg) {
    for (const std::string_view prefix : kInPlacePrefixes) {
        if (arg.starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> next_restart_relevant_arg(std::span<const std::string> args, std::size_t& position) {
    while (position < args.size()) {
        const std::string& arg = args[position++];
        if (!takes_effect_in_place(arg)) return arg;
    }
    return std::nullopt;
}

std::vector<std::string> restart_relevant_args(std::span<const std::string> args) {
    std::vector<std::string> relevant;
    std::size_t position = 0;
    while (auto arg = next_restart_relevant_arg(args, position)) relevant.push_back(std::move(*arg));
    return relevant;
}

}  // namespace kestrum
