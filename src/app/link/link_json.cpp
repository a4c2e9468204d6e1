#include "app/link/link_json.hpp"

#include "app/project/json.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace kestrum {

namespace {

// The deepest nesting of arrays and objects in the text, strings skipped. Only read for
// texts the parser then accepts or refuses on its own, so stray brackets never mislead.
int nesting_depth(std::string_view text) {
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

void write_value(const nlohmann::json& value, std::string& out);

void write_object(const nlohmann::json& object, std::string& out) {
    // The library keeps object members in a map ordered by the bytes of their keys.
    out += '{';
    bool first = true;
    for (const auto& [key, member] : object.items()) {
        if (!first) out += ',';
        first = false;
        write_json_string(utf8_lossy(key), out);
        out += ':';
        write_value(member, out);
    }
    out += '}';
}

void write_array(const nlohmann::json& array, std::string& out) {
    out += '[';
    bool first = true;
    for (const nlohmann::json& item : array) {
        if (!first) out += ',';
        first = false;
        write_value(item, out);
    }
    out += ']';
}

void write_value(const nlohmann::json& value, std::string& out) {
    using Kind = nlohmann::json::value_t;
    switch (value.type()) {
        case Kind::null:
        case Kind::discarded: out += "null"; break;
        case Kind::boolean: out += value.get<bool>() ? "true" : "false"; break;
        case Kind::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
        case Kind::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
        case Kind::number_float: write_link_float(value.get<double>(), out); break;
        case Kind::string: write_json_string(utf8_lossy(value.get_ref<const std::string&>()), out); break;
        case Kind::array: write_array(value, out); break;
        case Kind::object: write_object(value, out); break;
        case Kind::binary: out += "null"; break;
    }
}

}  // namespace

std::optional<nlohmann::json> parse_link_json(std::string_view text) {
    // The library would pass over a leading byte-order mark; the link allows white space only.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    if (nesting_depth(text) > kLinkJsonMaxDepth) return std::nullopt;
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::string write_link_json(const nlohmann::json& value) {
    std::string out;
    write_value(value, out);
    return out;
}

void write_link_float(double value, std::string& out) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    std::array<char, 32> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    const std::string_view text(digits.data(), static_cast<std::size_t>(end - digits.data()));
    out += text;
    if (text.find_first_not_of("-0123456789") == std::string_view::npos) out += ".0";
}

}  // namespace kestrum
