/*
 * Builds a two-buffer lattice kernel from shader text and measures its update rate.
 * make_plain_kernel compiles the two entry points, creates the buffers and one bind group for each
 * direction of travel, and fills the first buffer before it returns. time_plain_d3q19 then
 * alternates the groups by the parity of steps_done, which is kept in the struct, so a later call
 * carries on from the state the last one left.
 */
#include "support/plain_d3q19.hpp"

#include <array>
#include <chrono>
#include <span>

#include <fmt/format.h>

#include "bench/plain_d3q19_wgsl.hpp"
#include "gpu/readback.hpp"
#include "lbm/d3q19_model_gpu.hpp"

namespace kestrum::bench {

namespace {

// The bytes are uploaded as they lie here, so the field order must agree with the uniform in the
// shader text. Two 16-byte arrays need no padding under the WGSL rules for four-component vectors.
struct PlainUniform {
    std::array<std::uint32_t, 4> dims;
    std::array<float, 4> omega;
};

// Finishes the encoder, submits it and blocks until the GPU is done, so each submission needs a
// fresh encoder.
std::expected<void, std::string> wait_for(const PlainD3q19& plain, gpu::CommandEncoder& encoder) {
    const auto done = plain.device.poll(gpu::Maintain::wait_for(plain.queue.submit(encoder.finish())));
    if (!done) return std::unexpected(std::string(gpu::message(done.error())));
    return {};
}

}  // namespace

std::expected<PlainD3q19, std::string> make_plain_kernel(const gpu::Device& device, const gpu::Queue& queue,
                                                         const PlainKernelText& kernel, GridDims dims) {
    const std::string label(kernel.label);
    if (!device.features().contains(gpu::Feature::ShaderF16))
        return std::unexpected("the plain kernel needs 16-bit shader floats");
    device.push_error_scope(gpu::ErrorFilter::Validation);
    PlainD3q19 plain;
    plain.device = device;
    plain.queue = queue;
    plain.cells = static_cast<std::uint32_t>(dims.cells());
    const gpu::ShaderModule module = device.create_shader_module({label, std::string(kernel.text)});
    if (const auto error = module.compilation_error()) return std::unexpected(label + ": " + *error);
    // No explicit layout is passed; the bind groups below take theirs from the pipeline they are
    // used with.
    const auto pipeline = [&](const char* entry) {
        return device.create_compute_pipeline({entry, std::nullopt, module, entry});
    };
    plain.step = pipeline("plain_step");
    const gpu::ComputePipeline init = pipeline("plain_init");

    // The fourth integer carries the cell count, and the inflow velocity shares the vector that
    // holds omega.
    const PlainUniform uniform{{dims.nx, dims.ny, dims.nz, plain.cells}, {kPlainOmega, kPlainInflow, 0.0f, 0.0f}};
    const gpu::Buffer config = gpu::create_buffer_with_data(
        device, queue, label + " config", std::as_bytes(std::span(&uniform, 1)), gpu::BufferUsage::UNIFORM);
    // Storage bindings come in whole words; the copies let a check load and read a state.
    const std::uint64_t bytes = (std::uint64_t{plain.cells} * kernel.populations * 2u + 3u) / 4u * 4u;
    const auto usage = gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_SRC | gpu::BufferUsage::COPY_DST;
    // Both buffers have the same size because they swap roles. A box of 27 cells with 19
    // populations needs 1026 bytes, rounded up to 1028.
    plain.a = device.create_buffer({label + " a", bytes, usage});
    plain.b = device.create_buffer({label + " b", bytes, usage});
    const auto group = [&](const gpu::ComputePipeline& p, const gpu::Buffer& from, const gpu::Buffer& to) {
        return device.create_bind_group({label,
                                         p.get_bind_group_layout(0),
                                         {gpu::buffer_entry(0, config), gpu::buffer_entry(1, from),
                                          gpu::buffer_entry(2, to)}});
    };
    // A pull step reads its neighbours' old populations, so it cannot write into its own source;
    // two fixed groups swap the roles without copying.
    plain.forward = group(plain.step, plain.a, plain.b);
    plain.backward = group(plain.step, plain.b, plain.a);

    gpu::CommandEncoder encoder = device.create_command_encoder();
    // The initial state goes into a, which the first step reads.
    const gpu::BindGroup init_group = device.create_bind_group(
        {label + " init", init.get_bind_group_layout(0), {gpu::buffer_entry(0, config), gpu::buffer_entry(2, plain.a)}});
    encode_model_pass(encoder, init, init_group, plain.cells, std::nullopt);
    // Waiting here keeps the initial fill out of any later timing.
    if (auto waited = wait_for(plain, encoder); !waited) return std::unexpected(waited.error());
    if (const auto error = device.pop_error_scope()) return std::unexpected(label + ": " + error->message);
    return plain;
}

std::expected<PlainD3q19, std::string> make_plain_d3q19(const gpu::Device& device, const gpu::Queue& queue,
                                                        std::uint32_t n) {
    // The 19 must match the shader text, since the buffer size is worked out from it.
    return make_plain_kernel(device, queue, {"plain D3Q19", kPlainD3q19Text, 19}, {n, n, n});
}

std::expected<double, std::string> time_plain_d3q19(PlainD3q19& plain, std::uint32_t steps, std::uint32_t batch) {
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t done = 0; done < steps;) {
        // The last submission is cut to what is left: 25 steps in batches of 10 run as 10, 10 and
        // 5. `batch` must be above zero for the loop to advance.
        const std::uint32_t count = std::min(batch, steps - done);
        gpu::CommandEncoder encoder = plain.device.create_command_encoder();
        // The parity comes from steps_done and not from k, so an odd batch is followed by one that
        // starts with the backward group.
        for (std::uint32_t k = 0; k < count; ++k, ++plain.steps_done)
            encode_model_pass(encoder, plain.step, plain.steps_done % 2 == 0 ? plain.forward : plain.backward,
                              plain.cells, std::nullopt);
        if (auto waited = wait_for(plain, encoder); !waited) return std::unexpected(waited.error());
        done += count;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!(seconds > 0)) return std::unexpected("no time measured");
    // For example, 128³ cells over 100 steps in 0.5 s give about 419 million updates a second.
    return static_cast<double>(plain.cells) * steps / seconds / 1e6;
}

}  // namespace kestrum::bench
