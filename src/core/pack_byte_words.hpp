#pragma once
// Byte tables as the kernels read them: four bytes to a 32-bit word, the first byte in the
// lowest 8 bits.
#include <cstdint>
#include <span>
#include <vector>

namespace kestrum {

// A partial last word is padded with zero bytes.
std::vector<std::uint32_t> pack_byte_words(std::span<const std::uint8_t> bytes);

}  // namespace kestrum
