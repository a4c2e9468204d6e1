/*
 * Passes the D3Q27 shader text and its 27 populations to make_plain_kernel, which sizes the
 * buffers from that count.
 */
#include "support/plain_d3q27.hpp"

#include "bench/plain_d3q27_wgsl.hpp"

namespace kestrum::bench {

std::expected<PlainD3q19, std::string> make_plain_d3q27(const gpu::Device& device, const gpu::Queue& queue,
                                                        GridDims dims) {
    return make_plain_kernel(device, queue, {"plain D3Q27", kPlainD3q27Text, 27}, dims);
}

}  // namespace kestrum::bench
