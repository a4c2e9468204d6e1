#pragma once
// Plain text edits of shader sources: exact, non-overlapping matches from left to right.
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrum {

// Every non-overlapping occurrence of `from` replaced by `to`, scanning left to right.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// How many non-overlapping occurrences of `what` the text holds.
std::size_t count_of(std::string_view text, std::string_view what);

}  // namespace kestrum
