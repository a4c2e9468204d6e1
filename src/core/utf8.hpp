#pragma once
// Well-formed UTF-8, as the STL header check and the environment switches need it.
#include <cstddef>
#include <string_view>
#include <utility>

namespace kestrum {

// Shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The first code point of well-formed UTF-8 text and its length in bytes; (0, 0) for an
// empty text.
std::pair<char32_t, std::size_t> first_code_point(std::string_view text);

// Unicode white space (the White_Space property).
bool is_unicode_space(char32_t c);

// The text without Unicode white space at either end; bytes that do not form a character are
// never white space.
std::string_view trim_unicode_space(std::string_view text);

// The longest start of the text of at most `max_bytes` bytes that does not split a
// character: continuation bytes at the cut are left out with the character they belong to.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace kestrum
