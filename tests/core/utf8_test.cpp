#include "core/utf8.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(Utf8, AcceptsWellFormedTextOnly) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xc3\xa9", true},              // U+00E9
        {"\xe2\x82\xac", true},          // U+20AC
        {"\xf0\x9f\x98\x80", true},      // U+1F600
        {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
        {"\xc0\xaf", false},             // overlong '/'
        {"\xe0\x80\xaf", false},         // overlong, three bytes
        {"\xf0\x8f\xbf\xbf", false},     // overlong, four bytes
        {"\xed\xa0\x80", false},         // surrogate U+D800
        {"\xf4\x90\x80\x80", false},     // above U+10FFFF
        {"\xc3", false},                 // cut short at the end
        {"\xe2\x82", false},
        {"\x80", false},                 // lone continuation byte
        {"\xc3\x28", false},             // continuation byte missing
        {"\xff", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
    const struct {
        std::string_view text;
        std::string_view trimmed;
    } cases[] = {
        {" \t\n\r\v\fa b\t ", "a b"},
        {"\xe3\x80\x80x\xc2\xa0", "x"},            // U+3000 and U+00A0
        {"\xe2\x80\xa8x\xe2\x80\x8a", "x"},        // U+2028 and U+200A
        {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},        // U+200B is not white space
        {"x\xc2\x85", "x"},                        // U+0085
        {"x \xc2", "x \xc2"},                      // a cut-short sequence stays
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.text), c.trimmed) << testing::PrintToString(c.text);
}

TEST(Utf8, PrefixesEndAtACharacterBoundary) {
    const struct {
        std::string_view text;
        std::size_t max_bytes;
        std::string_view prefix;
    } cases[] = {
        {"abc", 5, "abc"},
        {"abc", 2, "ab"},
        {"a\xc3\xa9z", 2, "a"},                  // é would be cut in half
        {"a\xc3\xa9z", 3, "a\xc3\xa9"},
        {"\xe2\x82\xac\xe2\x82\xac", 5, "\xe2\x82\xac"},  // € is three bytes
        {"\xf0\x9f\x98\x80", 3, ""},
        {"x", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.text, c.max_bytes), c.prefix) << testing::PrintToString(c.text);
}

TEST(Utf8, SplitsOnRunsOfUnicodeWhiteSpace) {
    using Words = std::vector<std::string_view>;
    const std::pair<std::string_view, Words> cases[] = {
        {"UI_GRID 1 2 3", {"UI_GRID", "1", "2", "3"}},
        {"  a\t\tb \r\n", {"a", "b"}},
        {"a\xc2\xa0" "b\xe3\x80\x80\xe2\x80\xa8" "c", {"a", "b", "c"}},  // U+00A0, U+3000, U+2028
        {"a\xe2\x80\x8b" "b", {"a\xe2\x80\x8b" "b"}},                     // U+200B is not white space
        {"", {}},
        {" \t ", {}},
    };
    for (const auto& [text, words] : cases) EXPECT_EQ(split_unicode_space(text), words) << testing::PrintToString(text);
}

}  // namespace
}  // namespace kestrum
