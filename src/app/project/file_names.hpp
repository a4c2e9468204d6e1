#pragma once
// Folder names made from project names.
#include <string>
#include <string_view>

namespace kestrum {

// Drops the characters " * / : < > ? \ |, trims white space at both ends; an empty
// result becomes "project".
std::string sanitize_file_name(std::string_view name);

}  // namespace kestrum
