/*
 * Checks, decodes and cuts UTF-8 held in string views, without copying text. Validation walks
 * sequence by sequence and stops at the first malformed one. Decoding does no such checks and
 * trusts the lead byte for the length, so callers that need strictness validate first. Trimming
 * decodes one character at a time from each end, and the views it returns point into the caller's
 * text.
 */
#include "core/utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace kestrum {
namespace {

// Length of a well-formed UTF-8 sequence starting at text[i], or 0 when it is not.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // Bounds for the second byte alone; a few lead bytes narrow them below, while later bytes may
    // use the full 0x80 to 0xbf.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;       // no overlong forms
        if (lead == 0xed) high = 0x9f;      // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;       // no overlong forms
        if (lead == 0xf4) high = 0x8f;      // nothing above U+10FFFF
    } else {
        return 0;
    }
    // Subtracting keeps the test free of overflow, and it must come before the reads below, which
    // rely on the bytes being there.
    if (text.size() - i < length) return 0;
    const auto second = static_cast<std::uint8_t>(text[i + 1]);
    if (second < low || second > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        const auto next = static_cast<std::uint8_t>(text[i + k]);
        if (next < 0x80 || next > 0xbf) return 0;
    }
    return length;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::pair<char32_t, std::size_t> first_code_point(std::string_view text) {
    if (text.empty()) return {0, 0};
    const auto lead = static_cast<std::uint8_t>(text[0]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
    // The mask keeps the payload bits of the lead byte. For E2 82 AC the length is 3, so E2 & 0F =
    // 2; adding six bits from each following byte gives 0x82 and then 0x20AC.
    char32_t c = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t i = 1; i < length && i < text.size(); ++i) c = (c << 6) | (text[i] & 0x3f);
    // Text that ends inside a sequence reports only the bytes present, so callers never step past
    // its end.
    return {c, std::min(length, text.size())};
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// The length of the code point that ends the text (at most four bytes back).
std::size_t last_code_point_length(std::string_view text) {
    std::size_t length = 1;
    while (length < text.size() && length < 4 && (static_cast<unsigned char>(text[text.size() - length]) & 0xC0) == 0x80)
        ++length;
    return length;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    while (!text.empty()) {
        const auto [c, length] = first_code_point(text);
        if (length == 0 || !is_unicode_space(c)) break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        const std::size_t length = last_code_point_length(text);
        const auto [c, read] = first_code_point(text.substr(text.size() - length));
        // A mismatch means the bytes counted back are not one sequence: a space followed by a
        // stray continuation byte counts 2 but reads 1, so trimming stops.
        if (read != length || !is_unicode_space(c)) break;
        text.remove_suffix(length);
    }
    return text;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // Cutting the four bytes 61 E2 82 AC at 3 steps back over AC and 82 to E2 at index 1, leaving
    // just 61.
    std::size_t cut = max_bytes;
    // A continuation byte (10xxxxxx) at the cut means a character starts before it.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

}  // namespace kestrum
