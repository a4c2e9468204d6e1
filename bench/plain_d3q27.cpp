// Speed of the plain periodic D3Q27 BGK pull kernel with 16-bit storage on this device, the
// yardstick of the Precise kernels; the last line is "mlups=X". With --check it instead steps a
// small box from an uneven state three times and compares every population with a CPU step,
// failing loudly on any difference past the 16-bit storage's rounding.
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/binary16.hpp"
#include "core/lattice_directions.hpp"
#include "gpu/readback.hpp"
#include "gpu/software_driver.hpp"
#include "precise/d3q27_reference.hpp"
#include "support/bench_gpu.hpp"
#include "support/bench_options.hpp"
#include "support/plain_d3q27.hpp"

namespace kestrum {
namespace {

constexpr const char* kUsage = R"(bench_plain_d3q27: time a plain D3Q27 BGK step with 16-bit populations.

Options:
  --size N    cells along each edge of the periodic box (default 128)
  --steps N   timed steps after a warm-up batch (default 256)
  --batch N   steps per submission (default 32)
  --check     compare three steps on a 5 x 4 x 3 box with a CPU step instead of timing
  --help      this text
)";

constexpr int kQ = 27;

// Populations stored as the kernel stores them: the 16 bits of f - w, direction-major.
using Stored = std::vector<std::uint16_t>;

// One BGK pull step on the CPU in 32-bit floats, rounded to the storage as the kernel does.
Stored cpu_step(const Stored& from, GridDims d) {
    // Populations are indexed direction-major, q * cells + cell, so this count is the stride
    // between two directions.
    const auto cells = static_cast<std::size_t>(d.cells());
    Stored to(from.size());
    // Adding n before the remainder keeps a step below zero in range: with n = 5, v = -1 gives 4
    // and v = 5 gives 0. It holds for v down to -n, and the signed 64-bit type lets -1 arrive here
    // as a negative number.
    const auto wrap = [](std::int64_t v, std::uint32_t n) { return static_cast<std::uint32_t>((v + n) % n); };
    for (std::uint32_t z = 0; z < d.nz; ++z)
        for (std::uint32_t y = 0; y < d.ny; ++y)
            for (std::uint32_t x = 0; x < d.nx; ++x) {
                // x runs fastest, then y, then z: in a 5 x 4 x 3 box the cell (1, 2, 1) is 1 + 5 *
                // (2 + 4 * 1) = 31.
                const std::size_t i = x + std::size_t{d.nx} * (y + std::size_t{d.ny} * z);
                Populations27 f{};
                float rho = 0.0f;
                Vec3f momentum{};
                for (int q = 0; q < kQ; ++q) {
                    const auto& e = D3q27Directions[q];
                    // Pull: the population moving along e arrives from the neighbour one step
                    // against e, wrapped at the faces. Reading from one array and writing to
                    // another keeps cells already stepped from feeding later ones.
                    const std::size_t from_cell = wrap(std::int64_t{x} - e[0], d.nx) +
                                                  std::size_t{d.nx} * (wrap(std::int64_t{y} - e[1], d.ny) +
                                                                       std::size_t{d.ny} * wrap(std::int64_t{z} - e[2], d.nz));
                    // The storage holds only the deviation from the weight, so the weight goes
                    // back on before the density and momentum sums.
                    f[q] = half_bits_to_float(from[q * cells + from_cell]) + d3q27_weight(q);
                    rho += f[q];
                    for (int a = 0; a < 3; ++a) momentum[a] += static_cast<float>(e[a]) * f[q];
                }
                const Vec3f u{momentum[0] / rho, momentum[1] / rho, momentum[2] / rho};
                for (int q = 0; q < kQ; ++q) {
                    const float after = f[q] + bench::kPlainOmega * (eq_population(q, rho, u) - f[q]);
                    // Taking the weight off before rounding keeps more digits: binary16 values
                    // near the rest weight 8/27 lie about 2.4e-4 apart, while deviations near 0.05
                    // lie about 3e-5 apart.
                    to[q * cells + i] = float_to_half_bits(after - d3q27_weight(q));
                }
            }
    return to;
}

// A state off equilibrium everywhere: each population its weight times a random factor in
// [0.8, 1.2], stored.
Stored uneven_state(GridDims d) {
    // The fixed seed gives the same state on every run with one standard library, so a reported
    // direction and cell can be found again.
    std::mt19937 random(27);
    std::uniform_real_distribution<float> factor(-0.2f, 0.2f);
    const auto cells = static_cast<std::size_t>(d.cells());
    Stored state(kQ * cells);
    // The factor here is the deviation alone. A population of w * (1 + factor) is stored as w *
    // factor, so 0.2 stands for 1.2 w and no weight has to be subtracted.
    for (int q = 0; q < kQ; ++q)
        for (std::size_t i = 0; i < cells; ++i) state[q * cells + i] = float_to_half_bits(d3q27_weight(q) * factor(random));
    return state;
}

// Copies the first count codes of a population buffer into a mappable segment and blocks until
// they arrive; a failed read comes back as its message. The direction count enters only through
// count, so the D3Q27 state passes through the D3Q19 type unchanged.
std::expected<Stored, std::string> read_populations(const bench::PlainD3q19& plain, const gpu::Buffer& buffer,
                                                    std::size_t count) {
    // Buffer copies need a size that is a multiple of four bytes, so an odd count is rounded up: 3
    // codes take 6 bytes and copy 8. The source buffer must be that long too.
    const std::uint64_t bytes = (count * 2 + 3) / 4 * 4;
    const std::uint64_t sizes[] = {bytes};
    const auto segments = gpu::create_readback_segments(plain.device, "plain D3Q27 check", sizes);
    gpu::CommandEncoder encoder = plain.device.create_command_encoder();
    encoder.copy_buffer_to_buffer(buffer, 0, segments[0].buffer, 0, bytes);
    plain.queue.submit(encoder.finish());
    auto read = gpu::read_buffer_blocking(plain.device, {segments[0].buffer});
    if (!read) return std::unexpected(gpu::message(read.error()));
    Stored values(count);
    // Copies only the codes asked for, leaving out any padding from the rounded size.
    std::memcpy(values.data(), read->data(), count * 2);
    return values;
}

int check(const bench::BenchGpu& gpu) {
    // Unequal edges let a swapped axis or stride show up as a difference. With at least three
    // cells along each edge, the neighbours on either side of a cell are also distinct.
    const GridDims dims{5, 4, 3};
    auto plain = bench::make_plain_d3q27(gpu.device, gpu.queue, dims);
    if (!plain) {
        fmt::print(stderr, "{}\n", plain.error());
        return 1;
    }
    Stored expected = uneven_state(dims);
    // The upload has to come before the loop below, which overwrites expected with the CPU's
    // result; both sides must start from the same codes.
    gpu.queue.write_buffer(plain->a, 0, std::as_bytes(std::span(expected)));
    constexpr std::uint32_t kSteps = 3;
    for (std::uint32_t s = 0; s < kSteps; ++s) expected = cpu_step(expected, dims);
    // Passing the step count as the batch too puts all three steps in one submission. The returned
    // speed is not used here.
    if (auto stepped = bench::time_plain_d3q19(*plain, kSteps, kSteps); !stepped) {
        fmt::print(stderr, "{}\n", stepped.error());
        return 1;
    }
    // An odd number of steps leaves the state in b.
    const auto got = read_populations(*plain, plain->b, expected.size());
    if (!got) {
        fmt::print(stderr, "read-back: {}\n", got.error());
        return 1;
    }
    // Two 16-bit steps apart at most: the kernel's own order of operations may round the other way.
    constexpr float kTolerance = 2e-4f;
    const auto cells = static_cast<std::size_t>(dims.cells());
    std::size_t wrong = 0;
    // k splits back into direction and cell by the same layout: with 60 cells, k = 125 is
    // direction 2, cell 5.
    for (std::size_t k = 0; k < expected.size(); ++k) {
        const float want = half_bits_to_float(expected[k]);
        const float have = half_bits_to_float((*got)[k]);
        // A NaN on either side fails this comparison and so counts as wrong; turning the test
        // round to > would let it pass.
        if (std::fabs(want - have) <= kTolerance) continue;
        // Every mismatch is counted, but only the first ten are printed.
        if (++wrong <= 10)
            fmt::print(stderr, "direction {} cell {}: GPU {:.6f}, CPU {:.6f}\n", k / cells, k % cells, have, want);
    }
    if (wrong > 0) {
        fmt::print(stderr, "FAILED: {} of {} populations differ from the CPU step\n", wrong, expected.size());
        return 1;
    }
    fmt::print("check passed: {} populations after {} steps within {} of the CPU step\n", expected.size(), kSteps,
               kTolerance);
    return 0;
}

int time_kernel(const bench::BenchGpu& gpu, std::uint32_t size, std::uint32_t steps, std::uint32_t batch) {
    auto plain = bench::make_plain_d3q27(gpu.device, gpu.queue, {size, size, size});
    if (!plain) {
        fmt::print(stderr, "{}\n", plain.error());
        return 1;
    }
    fmt::print("device: {}, {}^3 cells\n", gpu.adapter_name, size);
    // One untimed batch first, so that first-dispatch costs stay out of the reported figure; only
    // its failure matters.
    if (auto warm = bench::time_plain_d3q19(*plain, batch, batch); !warm) {
        fmt::print(stderr, "{}\n", warm.error());
        return 1;
    }
    const auto mlups = bench::time_plain_d3q19(*plain, steps, batch);
    if (!mlups) {
        fmt::print(stderr, "{}\n", mlups.error());
        return 1;
    }
    fmt::print("mlups={:.1f}\n", *mlups);
    return 0;
}

}  // namespace
}  // namespace kestrum

int main(int argc, char** argv) {
    using namespace kestrum;
    gpu::set_software_driver_threads();
    std::uint32_t size = 128;
    std::uint32_t steps = 256;
    std::uint32_t batch = 32;
    bool run_check = false;
    const bool read = bench::read_bench_options(
        argc, argv, kUsage,
        [&](std::string_view flag) {
            if (flag != "--check") return false;
            run_check = true;
            return true;
        },
        [&](std::string_view name, const std::string& value) {
            const auto number = static_cast<std::uint32_t>(std::stoul(value));
            // Zero is refused for every option, so the box has cells and a batch has steps by the
            // time the kernel is timed.
            if (number == 0) return bench::OptionUse::Unknown;
            if (name == "--size") size = number;
            else if (name == "--steps") steps = number;
            else if (name == "--batch") batch = number;
            else return bench::OptionUse::Unknown;
            return bench::OptionUse::Taken;
        });
    // Bad options exit with 2, while a missing device or a failed run exits with 1.
    if (!read) return 2;
    auto gpu = bench::open_bench_gpu("plain D3Q27 bench", bench::kTimedFeatures);
    if (!gpu) {
        fmt::print(stderr, "no GPU device\n");
        return 1;
    }
    // The check uses its own box and step count, so --size, --steps and --batch have no effect on
    // it.
    return run_check ? check(*gpu) : time_kernel(*gpu, size, steps, batch);
}
