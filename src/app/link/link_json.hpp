#pragma once
// The JSON of the Blender link's messages: the JSON library's values, read with the link's
// own limits and written in the one text form the add-on receives.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

// Arrays and objects may nest this many levels, the outermost one counting as the first.
inline constexpr int kLinkJsonMaxDepth = 127;

// One JSON value with white space (space, tab, line feed, carriage return) around it and
// nothing else. Integers that fit are held as unsigned (not negative) or signed (negative)
// 64-bit numbers, every other number as a 64-bit float; a repeated key keeps its last
// value. None for a syntax error, an empty text, deeper nesting or trailing text.
std::optional<nlohmann::json> parse_link_json(std::string_view text);

// The compact text of the value: no white space, object keys in ascending byte order at
// every level, integers in decimal, floats in their shortest round-trip form with ".0" on
// whole values, and null for a float that is not finite.
std::string write_link_json(const nlohmann::json& value);

// Appends the shortest text that reads back to the same 64-bit float ("1.0", "0.1",
// "1e+300"); "null" when the value is not finite.
void write_link_float(double value, std::string& out);

}  // namespace kestrum
