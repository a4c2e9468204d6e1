/*
 * Parses JSON by recursive descent and writes it back as compact text, with its own check of
 * UTF-8. The parse functions share one JsonReader: each starts at its `pos` and on success leaves
 * it just past what it read, while `depth` counts the containers still open. parse_json_value
 * picks the parser by the first byte and is called again for the contents of arrays and objects;
 * the first error is passed up as text and ends the parse. In the other direction write_json_value
 * walks the tree and appends to the caller's string.
 */
#include "app/project/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace kestrum {

namespace {

// Where UTF-8 validation stopped: the length of the valid prefix, and the length of the
// bad sequence after it (none when the input ends inside a sequence that could be valid).
struct Utf8Fault {
    std::size_t valid_up_to = 0;
    std::optional<std::size_t> error_len;
};

// Length of the sequence a first byte announces, or 0 where none can start: at 0x80 to 0xBF, which
// are continuations, at 0xC0 and 0xC1, which could only begin overlong forms, and from 0xF5 on,
// which lies beyond U+10FFFF.
std::size_t utf8_width(unsigned char first) {
    if (first < 0x80) return 1;
    if (first < 0xC2) return 0;
    if (first < 0xE0) return 2;
    if (first < 0xF0) return 3;
    if (first < 0xF5) return 4;
    return 0;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The second byte's range depends on the first: it rules out overlong forms, surrogates
// and code points beyond U+10FFFF.
bool second_byte_fits(unsigned char first, unsigned char second) {
    // For example, ED A0 80 would be the surrogate U+D800 and E0 9F BF an overlong U+07FF; both
    // fail at their second byte.
    switch (first) {
        case 0xE0: return second >= 0xA0 && second <= 0xBF;
        case 0xED: return second >= 0x80 && second <= 0x9F;
        case 0xF0: return second >= 0x90 && second <= 0xBF;
        case 0xF4: return second >= 0x80 && second <= 0x8F;
        default: return is_continuation(second);
    }
}

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char first = at(i);
        const std::size_t width = utf8_width(first);
        if (width == 1) {
            ++i;
            continue;
        }
        if (width == 0) return Utf8Fault{i, 1};
        for (std::size_t k = 1; k < width; ++k) {
            // The bytes so far fit and the input just ends, which is told apart from a wrong byte
            // by the missing length.
            if (i + k >= bytes.size()) return Utf8Fault{i, std::nullopt};
            const bool fits = k == 1 ? second_byte_fits(first, at(i + k)) : is_continuation(at(i + k));
            // The length covers the bytes before the one that does not fit, as that one may begin
            // a character of its own: E2 82 41 is a fault of 2 bytes, and the 41 is read again as
            // "A" by utf8_lossy.
            if (!fits) return Utf8Fault{i, k};
        }
        i += width;
    }
    return std::nullopt;
}

std::string utf8_fault_text(const Utf8Fault& fault) {
    if (fault.error_len) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *fault.error_len, fault.valid_up_to);
    }
    return fmt::format("incomplete utf-8 byte sequence from index {}", fault.valid_up_to);
}

// The first byte carries the length mark and the top bits, the others six bits apiece: U+20AC
// becomes E2 82 AC. Nothing is checked here, so the caller must keep surrogates and values above
// U+10FFFF out.
void append_utf8(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

bool is_high_surrogate(std::uint32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// A code point read on its own: a surrogate cannot stand alone.
void append_code_point(std::uint32_t cp, std::string& out) {
    append_utf8(is_high_surrogate(cp) || is_low_surrogate(cp) ? kReplacement : cp, out);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_space(JsonReader& reader) {
    while (reader.pos < reader.text.size() && is_space(reader.text[reader.pos])) ++reader.pos;
}

bool at_end(const JsonReader& reader) { return reader.pos >= reader.text.size(); }

// Collects a run without regard to order, so that is_number_text judges it as a whole: 1-2 is one
// bad value, not the number 1 with something after it.
bool is_number_byte(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// Sign, digits with at most one point and at least one digit, then an optional exponent
// with an optional sign and at least one digit.
bool is_number_text(std::string_view run) {
    // This is wider than the JSON grammar: +5, .5, 5. and 007 pass, while a lone point and 1e do
    // not.
    std::size_t i = 0;
    if (i < run.size() && (run[i] == '+' || run[i] == '-')) ++i;
    std::size_t digits = 0;
    bool point = false;
    for (; i < run.size(); ++i) {
        const char c = run[i];
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0) return false;
    if (i == run.size()) return true;
    if (run[i] != 'e' && run[i] != 'E') return false;
    ++i;
    if (i < run.size() && (run[i] == '+' || run[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < run.size() && run[i] >= '0' && run[i] <= '9') ++i;
    return i > exponent_start && i == run.size();
}

// Whether a number text whose conversion is out of range is too large (rather than too
// small): its leading non-zero digit sits at a positive power of ten.
bool magnitude_overflows(std::string_view run) {
    // Only the sign of the total power matters, because the function is asked after from_chars has
    // already found the value out of range. For 0.001e400 the two zeros after the point give -2,
    // and -2 + 400 is above 0: too large. For 123e-400 the three integer digits give 3 - 400,
    // below 0: too small.
    std::size_t i = 0;
    bool seen_nonzero = false, point = false;
    std::int64_t integer_digits = 0, zeros_after_point = 0;
    for (; i < run.size() && run[i] != 'e' && run[i] != 'E'; ++i) {
        const char c = run[i];
        if (c == '.') {
            point = true;
        } else if (c >= '0' && c <= '9') {
            // Leading zeros do not count as integer digits: 007 has one.
            if (!seen_nonzero && c != '0') seen_nonzero = true;
            if (!point && seen_nonzero) ++integer_digits;
            if (point && !seen_nonzero) ++zeros_after_point;
        }
    }
    // One more than the power of ten of the first non-zero digit.
    const std::int64_t leading_power = integer_digits > 0 ? integer_digits : -zeros_after_point;
    std::int64_t exponent = 0;
    bool negative = false;
    if (i < run.size()) {
        ++i;
        if (i < run.size() && (run[i] == '+' || run[i] == '-')) negative = run[i++] == '-';
        constexpr std::int64_t cap = std::int64_t{1} << 40;  // far beyond any double's range
        // Capping at each digit keeps an exponent of great length from overflowing the 64-bit sum.
        for (; i < run.size(); ++i) exponent = std::min(cap, exponent * 10 + (run[i] - '0'));
    }
    return leading_power + (negative ? -exponent : exponent) > 0;
}

std::expected<JsonValue, std::string> parse_number(JsonReader& reader) {
    const std::size_t start = reader.pos;
    while (!at_end(reader) && is_number_byte(reader.text[reader.pos])) ++reader.pos;
    const std::string_view run = reader.text.substr(start, reader.pos - start);
    if (!is_number_text(run)) return std::unexpected(fmt::format("JSON: bad value at byte {}", start));
    // from_chars takes a minus but no plus, so either sign is cut off here and a minus is applied
    // to the result at the end; -0 keeps its sign that way.
    const bool negative = run.front() == '-';
    const std::string_view digits = run.front() == '+' || negative ? run.substr(1) : run;
    double value = 0.0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars leaves `value` unchanged when the number is out of range, so it is set here:
    // 1e999 becomes infinity and 1e-999 becomes 0.
    if (result.ec == std::errc::result_out_of_range) {
        value = magnitude_overflows(digits) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (result.ec != std::errc() || result.ptr != digits.data() + digits.size()) {
        return std::unexpected(fmt::format("JSON: bad value at byte {}", start));
    }
    return JsonValue(negative ? -value : value);
}

bool take_literal(JsonReader& reader, std::string_view word) {
    // substr stops at the end of the text, so a word that is cut short compares unequal and `pos`
    // stays. What follows the word is not looked at: in nullx the x is left over, and the caller
    // fails on it.
    if (reader.text.substr(reader.pos, word.size()) != word) return false;
    reader.pos += word.size();
    return true;
}

// Steps over the opening bracket or brace and the white space after it; true when the
// container closes at once.
std::expected<bool, std::string> open_container(JsonReader& reader, char closer) {
    // The limit bounds the recursion and with it the use of the stack. Since a closer lowers
    // `depth` again, containers side by side do not add up; nesting alone does.
    if (reader.depth >= kJsonMaxDepth) {
        return std::unexpected(
            fmt::format("JSON: nesting deeper than {} levels at byte {}", kJsonMaxDepth, reader.pos));
    }
    ++reader.depth;
    ++reader.pos;
    skip_space(reader);
    // At the end of the input the container is reported as open, and the error comes from reading
    // the first element.
    if (at_end(reader) || reader.text[reader.pos] != closer) return false;
    ++reader.pos;
    --reader.depth;
    return true;
}

// After an element: true on a comma (another element follows), false on the closer.
std::expected<bool, std::string> next_element(JsonReader& reader, char closer, std::string_view container) {
    skip_space(reader);
    // The zero byte stands for the end of the input; being neither comma nor closer, it leads to
    // the error below.
    const char next = at_end(reader) ? '\0' : reader.text[reader.pos];
    // The position moves on just for an accepted byte, so that the error names the byte that did
    // not fit.
    if (next == ',' || next == closer) ++reader.pos;
    if (next == ',') return true;
    if (next == closer) {
        --reader.depth;
        return false;
    }
    return std::unexpected(fmt::format("JSON: bad {} at byte {}", container, reader.pos));
}

std::expected<JsonValue, std::string> parse_array(JsonReader& reader) {
    JsonArray items;
    auto empty = open_container(reader, ']');
    if (!empty) return std::unexpected(std::move(empty.error()));
    // After a comma a value must follow. In [1,] parse_json_value meets the bracket, hands it to
    // parse_number and reports a bad value at byte 3.
    for (bool more = !*empty; more;) {
        auto item = parse_json_value(reader);
        if (!item) return std::unexpected(std::move(item.error()));
        items.push_back(std::move(*item));
        auto next = next_element(reader, ']', "array");
        if (!next) return std::unexpected(std::move(next.error()));
        more = *next;
    }
    return JsonValue(std::move(items));
}

std::expected<JsonValue, std::string> parse_object(JsonReader& reader) {
    JsonObject entries;
    auto empty = open_container(reader, '}');
    if (!empty) return std::unexpected(std::move(empty.error()));
    for (bool more = !*empty; more;) {
        skip_space(reader);
        auto key = parse_json_string(reader);
        if (!key) return std::unexpected(std::move(key.error()));
        skip_space(reader);
        // White space may stand on either side of the colon: it is skipped above for the near
        // side, and parse_json_value skips it on the far side.
        if (at_end(reader) || reader.text[reader.pos] != ':') {
            return std::unexpected(fmt::format("JSON: expected '{}' at byte {}", ':', reader.pos));
        }
        ++reader.pos;
        auto value = parse_json_value(reader);
        if (!value) return std::unexpected(std::move(value.error()));
        // A repeated key is not refused: both entries are kept in the order of the text, and
        // json_object_get finds the first.
        entries.push_back(JsonEntry{std::move(*key), std::move(*value)});
        auto next = next_element(reader, '}', "object");
        if (!next) return std::unexpected(std::move(next.error()));
        more = *next;
    }
    return JsonValue(std::move(entries));
}

// The escape after a backslash and u; the reader stands on the first of the four characters.
std::expected<void, std::string> parse_unicode_escape(JsonReader& reader, std::string& out) {
    auto first = parse_json_hex4(reader);
    if (!first) return std::unexpected(std::move(first.error()));
    if (!is_high_surrogate(*first) || reader.text.substr(reader.pos, 2) != "\\u") {
        append_code_point(*first, out);
        return {};
    }
    reader.pos += 2;
    auto second = parse_json_hex4(reader);
    if (!second) return std::unexpected(std::move(second.error()));
    if (is_low_surrogate(*second)) {
        append_utf8(0x10000 + ((*first - 0xD800) << 10) + (*second - 0xDC00), out);
    } else {
        append_utf8(kReplacement, out);
        append_code_point(*second, out);
    }
    return {};
}

void append_simple_escape(char escape, std::string& out) {
    switch (escape) {
        // The quote, the backslash and the slash have no case because the default lets them stand
        // for themselves, as it does for a letter that JSON gives no meaning: \q gives q.
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        // Any other escaped byte stands for the character with that byte's value.
        default: append_utf8(static_cast<unsigned char>(escape), out); break;
    }
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Two comparisons are enough because ASCII puts the digits before the capitals and those before
// the small letters. The caller must have tested the character with is_hex_digit.
std::uint32_t hex_digit_value(char c) {
    if (c <= '9') return static_cast<std::uint32_t>(c - '0');
    if (c <= 'F') return static_cast<std::uint32_t>(c - 'A' + 10);
    return static_cast<std::uint32_t>(c - 'a' + 10);
}

}  // namespace

// Writes a finite number as its shortest round-trip digits in positional notation: the
// scientific form gives the digits, which are then placed around the decimal point.
void write_json_number(double value, std::string& out) {
    // JSON has no notation for infinity or NaN, so a number read as infinite, such as 1e999, is
    // written back as null.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so
    // the buffer does not run out.
    std::array<char, 32> buffer;
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    const std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
    const std::size_t e = text.find('e');
    std::string_view mantissa = text.substr(0, e);
    if (mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (const char c : mantissa) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exponent_text = text.substr(e + 1);
    // from_chars would stop at a plus sign, whereas it reads a minus itself.
    if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    const int count = static_cast<int>(digits.size());
    // The number is whole when its digits end at or before the units: 1.5e3 has the digits 15 and
    // the exponent 3, so 3 - 1 = 2 zeros follow and the result is 1500.
    if (exponent >= count - 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent - (count - 1)), '0');
    } else if (exponent >= 0) {
        // The point falls inside the digits: 1.2345e2 puts three of them before it and gives
        // 123.45. The branch above took the case where none would be left after the point.
        out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exponent + 1));
    } else {
        // The number is below 1: 1.5e-3 gets two zeros after the point and becomes 0.0015.
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    }
}

std::optional<std::string> utf8_error(std::string_view bytes) {
    if (auto fault = find_utf8_fault(bytes)) return utf8_fault_text(*fault);
    return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    while (auto fault = find_utf8_fault(bytes)) {
        out.append(bytes.substr(0, fault->valid_up_to));
        append_utf8(kReplacement, out);
        // A sequence cut off by the end of the input has no length, so the whole rest is replaced
        // by one U+FFFD. At least one byte goes in each round, which is why the loop ends.
        const std::size_t skip = fault->valid_up_to + fault->error_len.value_or(bytes.size() - fault->valid_up_to);
        bytes.remove_prefix(skip);
    }
    out.append(bytes);
    return out;
}

std::expected<JsonValue, std::string> parse_json_document(std::string_view text) {
    JsonReader reader{text};
    auto value = parse_json_value(reader);
    if (!value) return value;
    skip_space(reader);
    // A document is exactly one value with optional white space around it; 1 2 fails here.
    if (!at_end(reader)) return std::unexpected(std::string("JSON: trailing data"));
    return value;
}

std::expected<JsonValue, std::string> parse_json_value(JsonReader& reader) {
    skip_space(reader);
    if (at_end(reader)) return std::unexpected(std::string("JSON: unexpected end"));
    switch (reader.text[reader.pos]) {
        case '"': {
            auto text = parse_json_string(reader);
            if (!text) return std::unexpected(std::move(text.error()));
            return JsonValue(std::move(*text));
        }
        case '[': return parse_array(reader);
        case '{': return parse_object(reader);
        case 'n':
            if (take_literal(reader, "null")) return JsonValue();
            break;
        case 't':
            if (take_literal(reader, "true")) return JsonValue(true);
            break;
        case 'f':
            if (take_literal(reader, "false")) return JsonValue(false);
            break;
        default: break;
    }
    // A misspelt word such as nul leaves the switch with the position unchanged. parse_number then
    // finds no number byte and reports the place where the word began.
    return parse_number(reader);
}

std::expected<std::string, std::string> parse_json_string(JsonReader& reader) {
    if (at_end(reader) || reader.text[reader.pos] != '"') {
        return std::unexpected(fmt::format("JSON: expected string at byte {}", reader.pos));
    }
    ++reader.pos;
    std::string out;
    for (;;) {
        // Looking for single bytes cannot hit the middle of a character, since the further bytes
        // of a UTF-8 sequence are 0x80 or above.
        const std::size_t stop = reader.text.find_first_of("\"\\", reader.pos);
        const std::size_t end = stop == std::string_view::npos ? reader.text.size() : stop;
        const std::string_view run = reader.text.substr(reader.pos, end - reader.pos);
        // The runs between escapes are checked one by one, so the index in the error text counts
        // from the start of the run. Control characters are not refused: a raw line break in a
        // string is kept.
        if (auto fault = utf8_error(run)) return std::unexpected(std::move(*fault));
        out.append(run);
        reader.pos = end;
        if (at_end(reader)) return std::unexpected(std::string("JSON: unterminated string"));
        if (reader.text[reader.pos] == '"') {
            ++reader.pos;
            return out;
        }
        if (reader.pos + 1 >= reader.text.size()) return std::unexpected(std::string("JSON: bad escape"));
        const char escape = reader.text[reader.pos + 1];
        // Steps over the backslash and the character after it, which puts the reader on the first
        // of the four digits that parse_unicode_escape expects.
        reader.pos += 2;
        if (escape == 'u') {
            if (auto done = parse_unicode_escape(reader, out); !done) return std::unexpected(std::move(done.error()));
        } else {
            append_simple_escape(escape, out);
        }
    }
}

std::expected<std::uint32_t, std::string> parse_json_hex4(JsonReader& reader) {
    // `pos` does not exceed the size here, so the unsigned difference cannot wrap.
    if (reader.text.size() - reader.pos < 4) return std::unexpected(std::string("JSON: bad \\u"));
    std::string_view digits = reader.text.substr(reader.pos, 4);
    reader.pos += 4;
    // Four bytes may cut a longer character in two; such a cut gives the UTF-8 error text rather
    // than the one for a bad digit.
    if (auto fault = utf8_error(digits)) return std::unexpected(std::move(*fault));
    // One leading plus is accepted in place of a digit, so +041 reads as 0x41.
    if (digits.front() == '+') digits.remove_prefix(1);
    std::uint32_t value = 0;
    for (const char c : digits) {
        if (!is_hex_digit(c)) return std::unexpected(std::string("invalid digit found in string"));
        // Four digits reach 0xFFFF at most, so the sum cannot overflow.
        value = value * 16 + hex_digit_value(c);
    }
    return value;
}

// Null means either that `value` is no object or that the key is absent; the caller cannot tell
// which. The search is linear, and the pointer refers into `value`, so it must not be used after
// the object changes or goes away.
const JsonValue* json_object_get(const JsonValue& value, std::string_view key) {
    const JsonObject* object = value.as_object();
    if (object == nullptr) return nullptr;
    for (const JsonEntry& entry : *object) {
        if (entry.key == key) return &entry.value;
    }
    return nullptr;
}

void write_json_value(const JsonValue& value, std::string& out) {
    // The kind decides which accessor is dereferenced without a test, so a case and its accessor
    // must match.
    switch (value.kind()) {
        case JsonKind::Null: out += "null"; break;
        case JsonKind::Bool: out += *value.as_bool() ? "true" : "false"; break;
        case JsonKind::Number: write_json_number(*value.as_number(), out); break;
        case JsonKind::String: write_json_string(*value.as_string(), out); break;
        case JsonKind::Array: {
            out += '[';
            bool first = true;
            for (const JsonValue& item : *value.as_array()) {
                if (!first) out += ',';
                first = false;
                write_json_value(item, out);
            }
            out += ']';
            break;
        }
        case JsonKind::Object: {
            out += '{';
            bool first = true;
            // Entries are written in their stored order, so an object that was read keeps the
            // order of its keys.
            for (const JsonEntry& entry : *value.as_object()) {
                if (!first) out += ',';
                first = false;
                write_json_string(entry.key, out);
                out += ':';
                write_json_value(entry.value, out);
            }
            out += '}';
            break;
        }
    }
}

void write_json_string(std::string_view text, std::string& out) {
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                // Where char is signed, a byte such as 0xE2 is negative and would count as below
                // 0x20; the cast lets the bytes of longer characters through unchanged.
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

}  // namespace kestrum
