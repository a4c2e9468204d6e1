/*
 * Compares and reads JSON values without letting integers and floats pass for each other. Equality
 * walks arrays and objects recursively, and integers go through the same unsigned reading that
 * callers use, so how the library stores a number does not matter.
 */
#include "app/link/link_json_kinds.hpp"

#include <nlohmann/json.hpp>

namespace kestrum {

namespace {

// True for both the signed and the unsigned storage of the library.
bool is_integer(const nlohmann::json& value) { return value.is_number_integer(); }

// Integers compare by amount: the library may hold a non-negative integer as signed or as
// unsigned depending on how the value was made.
bool integers_equal(const nlohmann::json& a, const nlohmann::json& b) {
    const auto a_unsigned = link_json_unsigned(a);
    const auto b_unsigned = link_json_unsigned(b);
    // A negative value reads as none, so -1 differs from every unsigned amount instead of wrapping
    // round to a huge one. Past this line both values are negative and fit the signed type.
    if (a_unsigned || b_unsigned) return a_unsigned == b_unsigned;
    return a.get<std::int64_t>() == b.get<std::int64_t>();
}

bool arrays_equal(const nlohmann::json& a, const nlohmann::json& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!link_json_equal(a[i], b[i])) return false;
    }
    return true;
}

bool objects_equal(const nlohmann::json& a, const nlohmann::json& b) {
    if (a.size() != b.size()) return false;
    // Keys are unique within an object, so with equal sizes it is enough to look up one side's
    // keys in the other.
    for (const auto& [key, member] : a.items()) {
        const auto other = b.find(key);
        if (other == b.end() || !link_json_equal(member, *other)) return false;
    }
    return true;
}

}  // namespace

bool link_json_equal(const nlohmann::json& a, const nlohmann::json& b) {
    using Kind = nlohmann::json::value_t;
    // Has to come before the type check, which would call a signed 7 and an unsigned 7 different.
    // For 7 and 7.0 only one side is an integer, so the result is false.
    if (is_integer(a) || is_integer(b)) return is_integer(a) && is_integer(b) && integers_equal(a, b);
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Kind::null: return true;
        case Kind::boolean: return a.get<bool>() == b.get<bool>();
        case Kind::number_float: return a.get<double>() == b.get<double>();
        case Kind::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case Kind::array: return arrays_equal(a, b);
        case Kind::object: return objects_equal(a, b);
        case Kind::binary: return a == b;
        default: return false;
    }
}

std::optional<std::uint64_t> link_json_unsigned(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // Unsigned storage has already returned, so the signed read cannot overflow here.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

std::optional<double> link_json_number(const nlohmann::json& value) {
    if (!value.is_number()) return std::nullopt;
    // Integers beyond 2^53 may be rounded.
    return value.get<double>();
}

// The pointer refers into `object` and must not outlive it or the member.
const nlohmann::json* link_json_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

}  // namespace kestrum
