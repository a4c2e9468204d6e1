/*
 * Writes text to standard output by its length, so a view needs no terminating zero, then flushes.
 */
#include "core/console_output.hpp"

#include <cstdio>

namespace kestrum {

void print_text(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void print_line(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace kestrum
