#pragma once
// Console lines of the program. Each is flushed at once, so that lines the program prints
// reach a pipe in the order they were written, between the lines of its threads and children.
#include <string_view>

namespace kestrum {

// Writes the text as it stands and flushes standard output.
void print_text(std::string_view text);
// Writes the line and a line end and flushes standard output.
void print_line(std::string_view line);

}  // namespace kestrum
