#pragma once
// The yardstick of the Precise solver's kernels: a plain periodic D3Q27 BGK pull step with 16-bit
// populations (f - w, one array per direction in the order of `D3q27Directions`), compiled by our
// WGSL compiler and stepped and timed as the D3Q19 one (`time_plain_d3q19`).
#include <expected>
#include <string>

#include "core/grid_dims.hpp"
#include "support/plain_d3q19.hpp"

namespace kestrum::bench {

// A periodic box of `dims` in a uniform flow along x; the device needs 16-bit shader floats.
std::expected<PlainD3q19, std::string> make_plain_d3q27(const gpu::Device& device, const gpu::Queue& queue,
                                                        GridDims dims);

}  // namespace kestrum::bench
