#include "core/utf8.hpp"

#include <string>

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

TEST(Utf8, PrefixCutsBeforeASplitCharacter) {
    struct Case {
        std::string text;
        std::size_t max_bytes;
        std::string prefix;
    };
    const Case cases[] = {
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"ab\xC3\xA9", 3, "ab"},                // é would be split after its first byte
        {"ab\xC3\xA9", 4, "ab\xC3\xA9"},
        {"a\xE2\x82\xAC" "b", 3, "a"},        // € is three bytes
        {"a\xF0\x9F\x98\x80", 4, "a"},        // four-byte character
        {"\xC3\xA9", 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_prefix(c.text, c.max_bytes), c.prefix) << c.text << " " << c.max_bytes;
    }
}

}  // namespace
}  // namespace kestrum
