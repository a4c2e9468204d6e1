/*
 * Formats whole numbers for reading and snaps positions to a fixed grid.
 */
#include "app/panels/number_text.hpp"

#include <fmt/format.h>

#include <cmath>

namespace kestrum {

std::string format_thousands(std::uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string text;
    text.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // Counts the digits still to come: 1234567 gets commas before 2 and 5.
        if (i != 0 && (digits.size() - i) % 3 == 0) text.push_back(',');
        text.push_back(digits[i]);
    }
    return text;
}

float round_to_32nd(float points) { return std::round(points * 32.0f) / 32.0f; }

}  // namespace kestrum
