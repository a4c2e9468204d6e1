#include "app/project/file_names.hpp"

#include <cstdint>

#include "app/project/json.hpp"
#include "core/utf8.hpp"

namespace kestrum {

namespace {

constexpr std::string_view kForbidden = "\"*/:<>?\\|";

// The code point of one well-formed UTF-8 sequence.
std::uint32_t decode(std::string_view sequence) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(sequence[i])); };
    switch (sequence.size()) {
        case 1: return byte(0);
        case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
        case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    }
}

// Bytes that do not form a character are never white space.
bool is_space_char(std::string_view sequence) {
    return !utf8_error(sequence) && is_unicode_space(decode(sequence));
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Length of the character that starts at `i`, taken as the lead byte and its continuations.
std::size_t char_length_at(std::string_view text, std::size_t i) {
    std::size_t n = 1;
    while (i + n < text.size() && n < 4 && is_continuation(text[i + n])) ++n;
    return n;
}

// Start of the character that ends at `end` (exclusive).
std::size_t char_start_before(std::string_view text, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(text[start])) --start;
    return start;
}

}  // namespace

std::string_view trimmed_white_space(std::string_view text) {
    while (!text.empty()) {
        const std::size_t n = char_length_at(text, 0);
        if (!is_space_char(text.substr(0, n))) break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        const std::size_t start = char_start_before(text, text.size());
        if (!is_space_char(text.substr(start))) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

std::string sanitize_file_name(std::string_view name) {
    std::string kept;
    for (const char c : name) {
        if (kForbidden.find(c) == std::string_view::npos) kept += c;
    }
    const std::string_view text = trimmed_white_space(kept);
    return text.empty() ? std::string("project") : std::string(text);
}

}  // namespace kestrum
