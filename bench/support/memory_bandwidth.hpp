#pragma once
// The machine's memory bandwidth with every core streaming (copy and triad, as STREAM counts
// them) and the roofline it sets for a lattice step: a cell update reads and writes each of its
// populations once, so no kernel can update cells faster than bandwidth / bytes a cell update.
#include <cstddef>
#include <cstdint>

namespace kestrum::bench {

struct MemoryBandwidth {
    double copy_gb_s = 0.0;   // c = a: 16 bytes an element
    double triad_gb_s = 0.0;  // a = b + s c: 24 bytes an element
    std::size_t threads = 0;
};

// The best of `repeats` passes over arrays of `array_bytes` each, on every processor.
MemoryBandwidth measure_memory_bandwidth(std::size_t array_bytes = std::size_t{256} << 20, int repeats = 10);

// Bytes a cell update moves at the least: every population read once and written once.
constexpr double cell_update_bytes(std::uint32_t directions, std::uint32_t population_bytes) {
    return 2.0 * directions * population_bytes;
}

// Million cell updates a second that `gb_s` allows at `bytes` a cell update.
constexpr double roofline_mlups(double gb_s, double bytes) { return bytes > 0 ? gb_s * 1e3 / bytes : 0.0; }

// The D3Q19 and D3Q27 steps with 16-bit populations.
inline constexpr double kD3q19HalfBytes = cell_update_bytes(19, 2);
inline constexpr double kD3q27HalfBytes = cell_update_bytes(27, 2);

}  // namespace kestrum::bench
