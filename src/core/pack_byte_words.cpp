/*
 * Shifts and ORs bytes into zeroed words: 1, 2, 3, 4, 5 give 0x04030201, 0x00000005.
 */
#include "core/pack_byte_words.hpp"

namespace kestrum {

std::vector<std::uint32_t> pack_byte_words(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint32_t> words((bytes.size() + 3) / 4, 0u);
    for (std::size_t i = 0; i < bytes.size(); ++i) words[i / 4] |= std::uint32_t{bytes[i]} << (8 * (i % 4));
    return words;
}

}  // namespace kestrum
