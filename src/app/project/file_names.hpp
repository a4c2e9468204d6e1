#pragma once
// Folder names made from project names.
#include <string>
#include <string_view>

namespace kestrum {

// Drops the characters " * / : < > ? \ |, trims white space at both ends; an empty
// result becomes "project".
std::string sanitize_file_name(std::string_view name);

// `text` without the Unicode white space at both ends.
std::string_view trimmed_white_space(std::string_view text);

}  // namespace kestrum
