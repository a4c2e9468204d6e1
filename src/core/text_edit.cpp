/*
 * Searches text from left to right, resuming just past each match, so "aaa" holds "aa" once.
 */
#include "core/text_edit.hpp"

namespace kestrum {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Skips the inserted text, so a `to` containing `from` is not matched again: "a" to "aa"
        // turns "aba" into "aabaa".
        pos += to.size();
    }
    return text;
}

std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + what.size()))
        ++n;
    return n;
}

}  // namespace kestrum
