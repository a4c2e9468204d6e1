#include "app/link/link_json.hpp"

#include "app/project/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace kestrum {

namespace {

// Follows the text character by character and tells which characters belong to a string
// (its quotes included), so that scanners look at the JSON structure only.
struct StringTracker {
    bool in_string = false;
    bool escaped = false;

    bool inside(char c) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            return true;
        }
        in_string = c == '"';
        return in_string;
    }
};

// The deepest nesting of arrays and objects in the text, strings skipped. Only read for
// texts the parser then accepts or refuses on its own, so stray brackets never mislead.
int nesting_depth(std::string_view text) {
    int depth = 0;
    int deepest = 0;
    StringTracker strings;
    for (const char c : text) {
        if (strings.inside(c)) continue;
        if (c == '[' || c == '{') {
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


// A number token of JSON's grammar that starts at `at`: its length, or 0.
std::size_t number_token_length(std::string_view text, std::size_t at) {
    std::size_t end = at;
    const auto digits = [&] {
        const std::size_t start = end;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        return end > start;
    };
    if (end < text.size() && text[end] == '-') ++end;
    if (!digits()) return 0;
    if (end < text.size() && text[end] == '.') {
        ++end;
        if (!digits()) return 0;
    }
    if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
        ++end;
        if (end < text.size() && (text[end] == '+' || text[end] == '-')) ++end;
        if (!digits()) return 0;
    }
    return end - at;
}

// Stands for a number beyond the range of a 64-bit float while the library parses the text:
// the library refuses such numbers, but the link reads them as infinities. No string of a
// peer's text holds a NUL unless it writes one as an escape, which `stand_in_overflows`
// then leaves alone.
constexpr std::string_view kPositiveOverflow = "\"\\u0000kestrum +inf\"";
constexpr std::string_view kNegativeOverflow = "\"\\u0000kestrum -inf\"";

struct OverflowStandIns {
    std::string text;
    std::size_t count = 0;
};

// The text with every number token that overflows a 64-bit float replaced by its stand-in.
OverflowStandIns stand_in_overflows(std::string_view text) {
    OverflowStandIns out;
    if (text.find("\\u0000") != std::string_view::npos) return out;
    StringTracker strings;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (strings.inside(c)) continue;
        if (c != '-' && (c < '0' || c > '9')) continue;
        const std::size_t length = number_token_length(text, i);
        if (length == 0) continue;
        const std::string token(text.substr(i, length));
        const double value = std::strtod(token.c_str(), nullptr);
        if (std::isinf(value)) {
            out.text.append(text.substr(copied, i - copied));
            out.text.append(value > 0 ? kPositiveOverflow : kNegativeOverflow);
            copied = i + length;
            ++out.count;
        }
        i += length - 1;
    }
    if (out.count > 0) out.text.append(text.substr(copied));
    return out;
}

// Puts the infinities back where their stand-ins were parsed; the number of them found.
std::size_t restore_overflows(nlohmann::json& value) {
    static const std::string positive = std::string(1, '\0') + "kestrum +inf";
    static const std::string negative = std::string(1, '\0') + "kestrum -inf";
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text == positive || text == negative) {
            value = text == positive ? std::numeric_limits<double>::infinity()
                                     : -std::numeric_limits<double>::infinity();
            return 1;
        }
        return 0;
    }
    std::size_t found = 0;
    if (value.is_structured()) {
        for (auto& item : value) found += restore_overflows(item);
    }
    return found;
}
}  // namespace

std::optional<nlohmann::json> parse_link_json(std::string_view text) {
    // The library would pass over a leading byte-order mark; the link allows white space only.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    if (nesting_depth(text) > kLinkJsonMaxDepth) return std::nullopt;
    const OverflowStandIns stand_ins = stand_in_overflows(text);
    if (stand_ins.count == 0) {
        nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    }
    nlohmann::json value = nlohmann::json::parse(stand_ins.text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    if (restore_overflows(value) != stand_ins.count) return std::nullopt;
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
