#pragma once
// The link's reading of JSON values by kind. The JSON library compares an integer and a float
// of the same amount as equal and reads 3.0 as a count; the add-on's messages keep the kinds
// apart: an unsigned integer is written without fraction or exponent, and an id 7 is not the
// id 7.0.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>

namespace kestrum {

// Equal only when both values are of one kind and hold the same value: integers by amount
// (however the library stores them), floats by value, strings by content, arrays element by
// element, objects key by key. An integer never equals a float.
bool link_json_equal(const nlohmann::json& a, const nlohmann::json& b);

// The value when it is an integer that is not negative; none for a float (also 3.0 or 3e0),
// a negative integer and every other kind.
std::optional<std::uint64_t> link_json_unsigned(const nlohmann::json& value);

// The value under `key` when `object` is an object that has the key; none otherwise.
const nlohmann::json* link_json_member(const nlohmann::json& object, const char* key);

// Any JSON number as a 64-bit float (integers converted); none for every other kind.
std::optional<double> link_json_number(const nlohmann::json& value);

}  // namespace kestrum
