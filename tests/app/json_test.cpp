/*
 * Checks a JSON reader, its writer and the UTF-8 helpers through tables of inputs with exact
 * expected results. Text goes through parse_json_document, which gives back either a value or a
 * message; values go through write_json_value or write_json_string into a string, and several
 * tests send that string back through the reader. The reader is lenient about number forms,
 * unknown escapes and raw control characters, yet strict about structure, nesting depth and UTF-8.
 * The tests share no state, so they can run in any order. Messages are compared word for word, so
 * a change of wording fails here.
 */
#include "app/project/json.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// Starts from an empty string, so the result holds only what this one value wrote.
std::string written(const JsonValue& value) {
    std::string out;
    write_json_value(value, out);
    return out;
}

// Accepted text gives a marker that matches no expected message, so a wrongly accepted input shows
// up as a plain mismatch instead of an access to an error that is not there.
std::string read_error(std::string_view text) {
    const auto value = parse_json_document(text);
    return value ? std::string("(no error)") : value.error();
}

// The message is the whole error text. Byte positions in it count from 0 at the start of the
// document, while the index in a UTF-8 message counts within the piece of string being decoded: in
// "ab\xFFc" the bad byte has index 2, the opening quote not counted.
struct ErrorCase {
    std::string_view input;
    std::string_view message;
};

// Positions point at the first byte that does not fit, after white space: in [1 2] that is the 2
// at byte 3. A malformed number is reported at its own start instead, so 1-2 and 1.2.3 are bad
// values at byte 0, while 0x10 reads as 0 followed by trailing data.
TEST(JsonReader, RefusesMalformedInputWithItsMessage) {
    using namespace std::string_view_literals;
    const ErrorCase cases[] = {
        {"", "JSON: unexpected end"},
        {" \t\r\n", "JSON: unexpected end"},
        {"[", "JSON: unexpected end"},
        {"[1", "JSON: bad array at byte 2"},
        {"[1 2]", "JSON: bad array at byte 3"},
        {"[truex]", "JSON: bad array at byte 5"},
        {"{", "JSON: expected string at byte 1"},
        {"{1:2}", "JSON: expected string at byte 1"},
        {"{\"a\":1,}", "JSON: expected string at byte 7"},
        {"{\"a\"", "JSON: expected ':' at byte 4"},
        {"{\"a\" 1}", "JSON: expected ':' at byte 5"},
        {"{\"a\":1", "JSON: bad object at byte 6"},
        {"{\"a\":1 \"b\":2}", "JSON: bad object at byte 7"},
        {"\"abc", "JSON: unterminated string"},
        {"\"abc\\", "JSON: bad escape"},
        {"1 2", "JSON: trailing data"},
        {"truex", "JSON: trailing data"},
        {"nullx", "JSON: trailing data"},
        {"0x10", "JSON: trailing data"},
        {"\xEF\xBB\xBF" "1", "JSON: bad value at byte 0"},
        {"-", "JSON: bad value at byte 0"},
        {".", "JSON: bad value at byte 0"},
        {"1-2", "JSON: bad value at byte 0"},
        {"1.2.3", "JSON: bad value at byte 0"},
        {"1e", "JSON: bad value at byte 0"},
        {"1e+", "JSON: bad value at byte 0"},
        {"Infinity", "JSON: bad value at byte 0"},
        {"nul", "JSON: bad value at byte 0"},
        {"[1,]", "JSON: bad value at byte 3"},
        {"[1, NaN]", "JSON: bad value at byte 4"},
        {"\"\\u00G1\"", "invalid digit found in string"},
        {"\"\\u-041\"", "invalid digit found in string"},
        {"\"\\u12\"", "JSON: bad \\u"},
        {"[\"\\u12\"]", "invalid digit found in string"},
        {"\"\\uD83D\\u12\"", "JSON: bad \\u"},
        {"\"\\u\xC3\xA9" "00\"", "invalid digit found in string"},
        {"\"\\u\xC3" "000\"", "invalid utf-8 sequence of 1 bytes from index 0"},
        // An escaped lead byte leaves its continuation byte to start the next run.
        {"\"\\\xC3\xA9\"", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\"ab\xFF" "c\"", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\"a\xC3\"", "incomplete utf-8 byte sequence from index 1"},
        {"\"\xE2\x82\"", "incomplete utf-8 byte sequence from index 0"},
        {"\"\xE2(\xA1\"", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\"\xE2\x82(\"", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"\"x\xF0\x9F\x98(\"", "invalid utf-8 sequence of 3 bytes from index 1"},
        {"\"\xED\xA0\x80\"", "invalid utf-8 sequence of 1 bytes from index 0"},  // encoded surrogate
        {"\"\xC0\xAF\"", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
        {"\"\xF4\x90\x80\x80\"", "invalid utf-8 sequence of 1 bytes from index 0"},  // beyond U+10FFFF
    };
    for (const ErrorCase& c : cases) {
        EXPECT_EQ(read_error(c.input), c.message) << "input: " << c.input;
    }
}

TEST(JsonReader, RefusesNestingBeyondTheBoundButReadsUpToIt) {
    // Exactly kJsonMaxDepth open levels are still read; the bound is inclusive.
    const std::string deepest_allowed = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
    EXPECT_TRUE(parse_json_document(deepest_allowed).has_value());

    // The error names the bracket that goes too far: with 512 levels allowed, the 513th bracket
    // stands at byte 512.
    const std::string one_too_deep = std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']');
    EXPECT_EQ(read_error(one_too_deep), "JSON: nesting deeper than 512 levels at byte 512");

    // Objects count towards the same bound. Each opening {"k": is 5 bytes long and the loop writes
    // 513 of them, so the refused brace stands at 512 × 5 = 2560. The text is never closed, which
    // does not matter because the depth error comes first.
    std::string mixed;
    for (int i = 0; i <= kJsonMaxDepth; ++i) mixed += "{\"k\":";
    EXPECT_EQ(read_error(mixed), "JSON: nesting deeper than 512 levels at byte 2560");

    // Far deeper than any stack could recurse: refused, not a crash.
    EXPECT_EQ(read_error(std::string(1'000'000, '[')), "JSON: nesting deeper than 512 levels at byte 512");
}

TEST(JsonReader, ReadsLenientNumbers) {
    struct Case {
        std::string_view input;
        double value;
    };
    // Too large a number is no error but becomes an infinity, and too small a one becomes zero.
    // The comparison below is exact, so each text must give the nearest double and not merely one
    // close to it.
    const Case cases[] = {
        {"+5", 5.0},
        {".5", 0.5},
        {"5.", 5.0},
        {"007", 7.0},
        {"-.5e1", -5.0},
        {"1E+2", 100.0},
        {" 1 \r\n", 1.0},
        {"0.1", 0.1},
        {"1e400", std::numeric_limits<double>::infinity()},
        {"-1e400", -std::numeric_limits<double>::infinity()},
        {"0.0000001e-400", 0.0},
        {"4.9e-324", std::numeric_limits<double>::denorm_min()},
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
        {"123456789012345678901234567890", 1.2345678901234568e29},
    };
    for (const Case& c : cases) {
        const auto value = parse_json_document(c.input);
        ASSERT_TRUE(value.has_value()) << c.input << ": " << value.error();
        ASSERT_NE(value->as_number(), nullptr) << c.input;
        EXPECT_EQ(*value->as_number(), c.value) << c.input;
    }
    // Zero and minus zero compare equal, so the table could not tell them apart; the sign bit has
    // to be read directly.
    const auto negative_zero = parse_json_document("-0");
    ASSERT_TRUE(negative_zero.has_value());
    EXPECT_TRUE(std::signbit(*negative_zero->as_number()));
    EXPECT_EQ(written(*negative_zero), "-0");

    // An infinity can be read but has no JSON form, so it is written as null and does not survive
    // a round trip.
    const auto too_large = parse_json_document("1e400");
    ASSERT_TRUE(too_large.has_value());
    EXPECT_EQ(written(*too_large), "null");

    const auto negative_underflow = parse_json_document("-1e-400");
    ASSERT_TRUE(negative_underflow.has_value());
    EXPECT_TRUE(std::signbit(*negative_underflow->as_number()));
}

TEST(JsonReader, DecodesEscapes) {
    struct Case {
        std::string_view input;
        std::string_view text;
    };
    // Surrogates join only as a high one directly followed by a low one: D83D and DE00 give
    // 0x10000 + (0x3D << 10) + 0x200 = U+1F600. Otherwise each lone half becomes U+FFFD and what
    // follows it is kept. An unknown escape yields its own character, and a leading plus counts
    // among the four places, so +04a is 0x4A, the letter J.
    const Case cases[] = {
        {R"("\q")", "q"},
        {R"("\a\0")", "a0"},
        {R"("\"\\\/")", "\"\\/"},
        {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        {R"("\u00e9")", "\xC3\xA9"},
        {R"("\u00C9")", "\xC3\x89"},
        {R"("\u+04a")", "J"},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {R"("\uD83D")", "\xEF\xBF\xBD"},
        {R"("\uDE00")", "\xEF\xBF\xBD"},
        {R"("\uD83Dx")", "\xEF\xBF\xBDx"},
        {R"("\uD83D\u0041")", "\xEF\xBF\xBD" "A"},
        {R"("\uD83D\uD83D")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\"raw\ttab\x01\nline\"", "raw\ttab\x01\nline"},
        {"\"\xE2\x82\xAC\"", "\xE2\x82\xAC"},
    };
    for (const Case& c : cases) {
        const auto value = parse_json_document(c.input);
        ASSERT_TRUE(value.has_value()) << c.input << ": " << value.error();
        ASSERT_NE(value->as_string(), nullptr) << c.input;
        EXPECT_EQ(*value->as_string(), c.text) << c.input;
    }
}

TEST(JsonReader, KeepsDuplicateKeysInOrderAndLooksUpTheFirst) {
    const std::string text = R"({"a":1,"b":[true,false,null],"a":2})";
    const auto value = parse_json_document(text);
    ASSERT_TRUE(value.has_value()) << value.error();
    const JsonObject* object = value->as_object();
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(object->size(), 3u);
    EXPECT_EQ((*object)[0].key, "a");
    EXPECT_EQ((*object)[2].key, "a");
    EXPECT_EQ(*(*object)[2].value.as_number(), 2.0);

    // Lookup returns the first match and is case-sensitive. A missing key and a value that is no
    // object both give null, so callers need not check the type first.
    const JsonValue* first = json_object_get(*value, "a");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(*first->as_number(), 1.0);
    EXPECT_EQ(json_object_get(*value, "A"), nullptr);
    EXPECT_EQ(json_object_get(*value, "c"), nullptr);
    EXPECT_EQ(json_object_get(JsonValue(JsonArray{JsonValue("a")}), "a"), nullptr);

    EXPECT_EQ(written(*value), text);

    const auto pair = parse_json_document(R"({"a":1,"a":2})");
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(*json_object_get(*pair, "a")->as_number(), 1.0);
    EXPECT_EQ(written(*pair), R"({"a":1,"a":2})");
}

TEST(JsonWriter, WritesShortestPositionalNumbers) {
    struct Case {
        double value;
        std::string_view text;
    };
    // Expected texts have the fewest digits that still read back as the same double, and no
    // exponent whatever the size.
    const Case cases[] = {
        {0.1 + 0.2, "0.30000000000000004"},
        {100.0, "100"},
        {3.0, "3"},
        {-2.5, "-2.5"},
        {-0.0, "-0"},
        {1e21, "1000000000000000000000"},
        {1.5e-7, "0.00000015"},
        {2.0 / 3.0, "0.6666666666666666"},
        {1.2345678901234568e29, "123456789012345680000000000000"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(written(JsonValue(c.value)), c.text) << c.value;

    // The smallest double is about 5e-324, so its one digit follows 323 zeros; the largest has 17
    // digits and 292 zeros, 309 places in all.
    const std::string tiny = written(JsonValue(std::numeric_limits<double>::denorm_min()));
    EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
    const std::string largest = written(JsonValue(std::numeric_limits<double>::max()));
    EXPECT_EQ(largest, "17976931348623157" + std::string(292, '0'));
    EXPECT_EQ(*parse_json_document(largest)->as_number(), std::numeric_limits<double>::max());
}

TEST(JsonWriter, EscapesOnlyControlCharactersQuotesAndBackslashes) {
    struct Case {
        std::string_view text;
        std::string_view json;
    };
    const Case cases[] = {
        {"\x01\t", R"("\u0001\t")"},
        {"\n\r\b\x1B", R"("\n\r\u0008\u001b")"},
        {"a/b", R"("a/b")"},
        {"say \"hi\" \\", R"("say \"hi\" \\")"},
        {"\x7F\xC3\xA9\xF0\x9F\x98\x80", "\"\x7F\xC3\xA9\xF0\x9F\x98\x80\""},
    };
    for (const Case& c : cases) {
        std::string out;
        write_json_string(c.text, out);
        EXPECT_EQ(out, c.json);
        const auto back = parse_json_document(out);
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(*back->as_string(), c.text);
    }
}

TEST(JsonWriter, WritesCompactTextThatReadsBackEqual) {
    const JsonValue value(JsonObject{
        {"name", JsonValue("wing")},
        {"list", JsonValue(JsonArray{JsonValue(1), JsonValue(nullptr), JsonValue(false), JsonValue(JsonObject{})})},
        {"empty", JsonValue(JsonArray{})},
        {"x", JsonValue(-0.25)},
    });
    const std::string text = written(value);
    EXPECT_EQ(text, R"({"name":"wing","list":[1,null,false,{}],"empty":[],"x":-0.25})");
    const auto back = parse_json_document(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    // Compares the whole tree, so member order, empty containers and the type of each value must
    // all survive.
    EXPECT_EQ(*back, value);
}

// A truncated sequence counts as one error: \xE2\x82 gives a single U+FFFD, and the byte that
// broke it off is kept. The literal is split before the b because b is a hex digit and would
// otherwise be read as part of the \xFF escape.
TEST(Utf8, ReplacesEachBadSequenceOnce) {
    EXPECT_EQ(utf8_lossy("a\xFF" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xE2\x82(x"), "\xEF\xBF\xBD(x");
    EXPECT_EQ(utf8_lossy("plain \xC3\xA9"), "plain \xC3\xA9");
    EXPECT_FALSE(utf8_error("plain \xC3\xA9").has_value());
}

}  // namespace
}  // namespace kestrum
