// Speed of a plain periodic D3Q19 BGK pull kernel with 16-bit storage on this device, compiled by
// our WGSL compiler and stepped through our GPU layer: the yardstick of the solver's kernels.
// The last line is "mlups=X".
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "gpu/software_driver.hpp"
#include "support/bench_gpu.hpp"
#include "support/plain_d3q19.hpp"

namespace {

constexpr const char* kUsage = R"(bench_plain_d3q19: time a plain D3Q19 BGK step with 16-bit populations.

Options:
  --size N    cells along each edge of the periodic box (default 128)
  --steps N   timed steps after a warm-up batch (default 256)
  --batch N   steps per submission (default 32)
  --help      this text
)";

struct Options {
    std::uint32_t size = 128;
    std::uint32_t steps = 256;
    std::uint32_t batch = 32;
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        // Options past this point need a value, so a trailing "--size" is refused here. --help is
        // handled above because it takes none.
        if (i + 1 >= argc) return false;
        char* end = nullptr;
        const unsigned long value = std::strtoul(argv[++i], &end, 10);
        // The number must fill the whole argument: "12x" leaves end at the x. An empty argument
        // reads as 0 and is refused too. The upper bound keeps the casts to 32 bits below from
        // losing anything.
        if (*end != '\0' || value == 0 || value > 100000) return false;
        if (arg == "--size") o.size = static_cast<std::uint32_t>(value);
        else if (arg == "--steps") o.steps = static_cast<std::uint32_t>(value);
        else if (arg == "--batch") o.batch = static_cast<std::uint32_t>(value);
        else return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrum;
    gpu::set_software_driver_threads();
    Options options;
    if (!parse(argc, argv, options)) {
        fmt::print(stderr, "{}", kUsage);
        // Exit code 2 means a bad command line; 1 means that the device, the kernel or a timing
        // failed.
        return 2;
    }
    auto gpu = bench::open_bench_gpu("plain D3Q19 bench", bench::kTimedFeatures);
    if (!gpu) {
        fmt::print(stderr, "no GPU device\n");
        return 1;
    }
    auto plain = bench::make_plain_d3q19(gpu->device, gpu->queue, options.size);
    if (!plain) {
        fmt::print(stderr, "{}\n", plain.error());
        return 1;
    }
    fmt::print("device: {}, {}^3 cells\n", gpu->adapter_name, options.size);
    // One batch of the same size as the timed ones runs first. Its speed is dropped, but its error
    // still ends the program.
    if (auto warm = bench::time_plain_d3q19(*plain, options.batch, options.batch); !warm) {
        fmt::print(stderr, "{}\n", warm.error());
        return 1;
    }
    const auto mlups = bench::time_plain_d3q19(*plain, options.steps, options.batch);
    if (!mlups) {
        fmt::print(stderr, "{}\n", mlups.error());
        return 1;
    }
    // This has to stay the last thing printed, in this form, to keep the promise made at the top.
    fmt::print("mlups={:.1f}\n", *mlups);
    return 0;
}
