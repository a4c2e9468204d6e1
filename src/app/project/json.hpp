#pragma once
// The program's own JSON layer for settings.json, project.wtproj and recording.json.
// Objects are ordered lists that keep duplicate keys, the reader is lenient about numbers
// and reports its faults as one line of text with a byte position, and the writer is
// compact with the shortest positional number texts.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrum {

struct JsonValue;
struct JsonEntry;
using JsonArray = std::vector<JsonValue>;
// Entries in document order; a key may occur more than once.
using JsonObject = std::vector<JsonEntry>;

enum class JsonKind { Null, Bool, Number, String, Array, Object };

struct JsonValue {
    // The alternatives follow JsonKind's order.
    std::variant<std::monostate, bool, double, std::string, JsonArray, JsonObject> data;

    // Defined below, once JsonEntry is complete.
    JsonValue();
    JsonValue(std::nullptr_t);
    JsonValue(bool value);
    JsonValue(double value);
    JsonValue(int value);
    JsonValue(std::string value);
    JsonValue(std::string_view value);
    JsonValue(const char* value);
    JsonValue(JsonArray value);
    JsonValue(JsonObject value);

    JsonKind kind() const { return static_cast<JsonKind>(data.index()); }
    const bool* as_bool() const { return std::get_if<bool>(&data); }
    const double* as_number() const { return std::get_if<double>(&data); }
    const std::string* as_string() const { return std::get_if<std::string>(&data); }
    const JsonArray* as_array() const { return std::get_if<JsonArray>(&data); }
    const JsonObject* as_object() const { return std::get_if<JsonObject>(&data); }

    friend bool operator==(const JsonValue&, const JsonValue&) = default;
};

struct JsonEntry {
    std::string key;
    JsonValue value;

    friend bool operator==(const JsonEntry&, const JsonEntry&) = default;
};

inline JsonValue::JsonValue() = default;
inline JsonValue::JsonValue(std::nullptr_t) {}
inline JsonValue::JsonValue(bool value) : data(value) {}
inline JsonValue::JsonValue(double value) : data(value) {}
inline JsonValue::JsonValue(int value) : data(static_cast<double>(value)) {}
inline JsonValue::JsonValue(std::string value) : data(std::move(value)) {}
inline JsonValue::JsonValue(std::string_view value) : data(std::string(value)) {}
inline JsonValue::JsonValue(const char* value) : data(std::string(value)) {}
inline JsonValue::JsonValue(JsonArray value) : data(std::move(value)) {}
inline JsonValue::JsonValue(JsonObject value) : data(std::move(value)) {}

// Arrays and objects nested deeper than this are refused, so that hostile input cannot
// exhaust the stack of the recursive reader (or of the destructor of the tree it builds).
inline constexpr int kJsonMaxDepth = 512;

// Reader state: the input and the 0-based byte position that every message names.
struct JsonReader {
    std::string_view text;
    std::size_t pos = 0;
    int depth = 0;
};

// One value from the start of the text; anything but white space after it is an error.
std::expected<JsonValue, std::string> parse_json_document(std::string_view text);

// One value at the reader's position, after white space.
std::expected<JsonValue, std::string> parse_json_value(JsonReader& reader);

// One quoted string; the current byte must be the opening quote.
std::expected<std::string, std::string> parse_json_string(JsonReader& reader);

// The four characters after a \u as a hexadecimal number.
std::expected<std::uint32_t, std::string> parse_json_hex4(JsonReader& reader);

// The value of the first entry whose key equals `key` byte for byte; none on other kinds.
const JsonValue* json_object_get(const JsonValue& value, std::string_view key);

// Appends the compact text of the value.
void write_json_value(const JsonValue& value, std::string& out);

// Appends a number as its shortest round-trip digits in positional notation (no exponent,
// no ".0" on whole numbers); "null" for a number that is not finite.
void write_json_number(double value, std::string& out);

// Appends the text as a quoted JSON string.
void write_json_string(std::string_view text, std::string& out);

// None when the bytes are valid UTF-8, else the check's message ("invalid utf-8 sequence
// of {} bytes from index {}" or "incomplete utf-8 byte sequence from index {}").
std::optional<std::string> utf8_error(std::string_view bytes);

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kestrum
