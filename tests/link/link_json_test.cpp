/*
 * Checks the reader and the writer of the link's JSON text, first apart and then as a round trip.
 * The reading tests fix the stored kind of each number, the nesting limit and the treatment of
 * numbers too large for a double. The writing tests compare exact text, since the key order,
 * number forms and escapes are part of what is sent.
 */
#include "app/link/link_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace kestrum {
namespace {

std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(LinkJson, ReadsIntegersByRangeAndSignAndEveryOtherNumberAsFloat) {
    // The form of the text decides first: 1.0 and 1e2 are floats although their values are whole.
    // Integers then go by range, from -2^63 to 2^64 - 1, and one step beyond either end gives a
    // float.
    const struct {
        const char* text;
        nlohmann::json::value_t kind;
    } cases[] = {
        {"1", nlohmann::json::value_t::number_unsigned},
        {"18446744073709551615", nlohmann::json::value_t::number_unsigned},
        {"18446744073709551616", nlohmann::json::value_t::number_float},
        {"-1", nlohmann::json::value_t::number_integer},
        {"-9223372036854775808", nlohmann::json::value_t::number_integer},
        {"-9223372036854775809", nlohmann::json::value_t::number_float},
        {"1.0", nlohmann::json::value_t::number_float},
        {"1e2", nlohmann::json::value_t::number_float},
    };
    for (const auto& c : cases) {
        const auto value = parse_link_json(c.text);
        ASSERT_TRUE(value) << c.text;
        EXPECT_EQ(value->type(), c.kind) << c.text;
    }
}

TEST(LinkJson, AcceptsSurroundingWhiteSpaceOnlyAndNestingUpTo127Levels) {
    // An object counts as a level like an array does, so 126 arrays inside one make 127 and pass,
    // while 127 arrays make 128 and fail.
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {" \t\r\n{\"type\":\"ping\"} \t\r\n", true},
        {"{\"type\":\"ping\"}x", false},
        {"{\"type\":\"ping\"} {}", false},
        {"", false},
        {"  ", false},
        {"\xEF\xBB\xBF{}", false},
        {"{\"type\":\"ping\",}", false},
        {"// note\n{}", false},
        {nested_arrays(127), true},
        {nested_arrays(128), false},
        // Brackets inside strings are not nesting.
        {"[\"" + std::string(200, '[') + "\"]", true},
        {"{\"a\":" + nested_arrays(126) + "}", true},
        {"{\"a\":" + nested_arrays(127) + "}", false},
    };
    // The message shows only the first 40 characters, as some of these texts are hundreds of
    // brackets long.
    for (const auto& c : cases) EXPECT_EQ(parse_link_json(c.text).has_value(), c.valid) << c.text.substr(0, 40);
}

TEST(LinkJson, NumbersBeyondTheFloatRangeReadAsInfinities) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // The library's parser reports an error for a number like 1e400, so parse_link_json has to
    // deal with it separately. The other members must come through that unchanged, with id still
    // an unsigned integer.
    const auto ping = parse_link_json(R"({"type":"ping","id":1,"v":1e400})");
    ASSERT_TRUE(ping);
    EXPECT_EQ((*ping)["id"].type(), nlohmann::json::value_t::number_unsigned);
    EXPECT_EQ((*ping)["id"].get<std::uint64_t>(), 1u);
    EXPECT_EQ((*ping)["type"], "ping");
    ASSERT_TRUE((*ping)["v"].is_number_float());
    EXPECT_EQ((*ping)["v"].get<double>(), inf);

    const auto list = parse_link_json(R"([-1e400,1e308,"1e400",1E+999,-0.5e-400,{"k":[2.5e9999]},)" +
                                      std::string(400, '9') + "]");
    ASSERT_TRUE(list);
    // The indexing below does no bounds check on a constant array, so a wrong size has to stop the
    // test here.
    ASSERT_EQ(list->size(), 7u);
    EXPECT_EQ((*list)[0].get<double>(), -inf);
    // This is still below the largest double, about 1.8e308, and must not be turned into an
    // infinity along with its neighbours.
    EXPECT_EQ((*list)[1].get<double>(), 1e308);
    EXPECT_EQ((*list)[2], "1e400") << "a number in a string stays text";
    EXPECT_EQ((*list)[3].get<double>(), inf);
    EXPECT_EQ((*list)[4].get<double>(), 0.0) << "too small is zero, not infinite";
    // -0.0 equals 0.0, so the comparison above cannot tell whether the minus sign was kept.
    EXPECT_TRUE(std::signbit((*list)[4].get<double>()));
    EXPECT_EQ((*list)[5]["k"][0].get<double>(), inf);
    EXPECT_EQ((*list)[6].get<double>(), inf) << "an integer of 400 digits";

    // Still refused: a damaged text around such a number, and one whose strings hold a NUL.
    EXPECT_FALSE(parse_link_json("[1e400"));
    EXPECT_FALSE(parse_link_json("[1e400,]"));
    EXPECT_FALSE(parse_link_json(R"({"a":"\u0000kestrum +inf","v":1e400})"));
    // A NUL without such a number reads as before.
    EXPECT_TRUE(parse_link_json(R"({"a":"\u0000kestrum +inf"})"));
}

TEST(LinkJson, RepeatedKeyKeepsItsLastValue) {
    const auto value = parse_link_json(R"({"id":1,"type":"ping","id":"last"})");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->at("id"), "last");
    EXPECT_EQ(write_link_json(*value), R"({"id":"last","type":"ping"})");
}

TEST(LinkJson, WritesCompactTextWithKeysInByteOrderAtEveryLevel) {
    // Capitals sort before small letters, so "B" precedes "z", and the two bytes of the accented
    // key, C3 A9, sort after all ASCII keys. Array elements keep their order: the 2 stays ahead of
    // the object.
    const auto value = parse_link_json(R"( { "type" : "x", "b" : { "z" : 1, "B" : [ 2 , { "y":0, "x":1 } ] },
                                          "\u00e9" : true, "a" : null } )");
    ASSERT_TRUE(value);
    EXPECT_EQ(write_link_json(*value),
              "{\"a\":null,\"b\":{\"B\":[2,{\"x\":1,\"y\":0}],\"z\":1},\"type\":\"x\",\"\xC3\xA9\":true}");
}

TEST(LinkJson, WritesNumbersInTheirShortestRoundTripForms) {
    // Whole floats keep their ".0" so that they read back as floats. 0.30000000000000004 needs all
    // its digits to stay distinct from 0.3. JSON has no form for NaN or the infinities, so they
    // become null, and an infinity read from 1e400 does not survive being written.
    const struct {
        nlohmann::json value;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},
        {-2.0, "-2.0"},
        {0.1, "0.1"},
        {100.0, "100.0"},
        {1.5e-7, "1.5e-07"},
        {1e300, "1e+300"},
        {0.30000000000000004, "0.30000000000000004"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
        {std::int64_t{-9223372036854775807 - 1}, "-9223372036854775808"},
        {std::uint64_t{7}, "7"},
    };
    for (const auto& c : cases) EXPECT_EQ(write_link_json(c.value), c.text) << c.text;
}

TEST(LinkJson, WrittenFloatsReadBackToTheSameValue) {
    // The values include the smallest positive double, 5e-324, and the largest finite one. The
    // comparison is exact, so losing even the last bit fails.
    for (const double value : {0.1, 1.0 / 3.0, 6.02214076e23, 5e-324, 1.7976931348623157e308, 47615.0}) {
        const auto back = parse_link_json(write_link_json(value));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->get<double>(), value);
    }
}

TEST(LinkJson, EscapesQuoteBackslashAndControlCharactersAndKeepsOtherTextAsUtf8) {
    const nlohmann::json value = std::string("a\"b\\c\nd\te\x01 \xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(write_link_json(value), "\"a\\\"b\\\\c\\nd\\te\\u0001 \xC3\xA9\xE2\x82\xAC\"");
}

}  // namespace
}  // namespace kestrum
