#pragma once
// Well-formed UTF-8, as the STL header check and the environment switches need it.
#include <string_view>

namespace kestrum {

// Shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace kestrum
