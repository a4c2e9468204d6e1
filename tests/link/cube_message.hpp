#pragma once
// The 1 m cube as the add-on sends it in the payload of a "model" or "animation" message.
#include <bit>
#include <cstdint>
#include <vector>

namespace kestrum {

inline void append_u32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The 1 m cube as the add-on sends it: 8 vertices and 12 triangles (240 payload bytes),
// lifted by `dz` metres.
inline std::vector<std::uint8_t> cube_payload(float dz = 0.0f) {
    std::vector<std::uint8_t> bytes;
    for (int k = 0; k < 8; ++k) {
        const float v[3] = {(k & 1) ? 0.5f : -0.5f, (k & 2) ? 0.5f : -0.5f, ((k & 4) ? 0.5f : -0.5f) + dz};
        for (const float c : v) append_u32(bytes, std::bit_cast<std::uint32_t>(c));
    }
    const std::uint32_t faces[12][3] = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                                        {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    for (const auto& face : faces) {
        for (const std::uint32_t index : face) append_u32(bytes, index);
    }
    return bytes;
}

}  // namespace kestrum
