// This machine's memory bandwidth with every core streaming, and the roofline it sets for the
// lattice steps with 16-bit populations: the most cell updates a second that moving each
// population in and out once allows. The last line is "copy_gb_s=X triad_gb_s=Y d3q19_mlups=A..B
// d3q27_mlups=C..D" (from copy to triad).
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/bench_options.hpp"
#include "support/memory_bandwidth.hpp"

namespace {

constexpr const char* kUsage = R"(bench_memory_bandwidth: copy and triad bandwidth on all cores, and the roofline.

Options:
  --mib N       MiB in each of the three arrays (default 256)
  --repeats N   passes; the best counts (default 10)
  --help        this text
)";

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrum;
    std::size_t mib = 256;
    int repeats = 10;
    const bool read = bench::read_bench_options(
        argc, argv, kUsage, [](std::string_view) { return false; },
        [&](std::string_view arg, const std::string& value) {
            if (arg == "--mib") mib = std::max<std::size_t>(1, std::stoul(value));
            else if (arg == "--repeats") repeats = std::max(1, std::stoi(value));
            else return bench::OptionUse::Unknown;
            return bench::OptionUse::Taken;
        });
    if (!read) return 2;
    const bench::MemoryBandwidth bw = bench::measure_memory_bandwidth(mib << 20, repeats);
    fmt::print("{} threads, three arrays of {} MiB: copy {:.1f} GB/s, triad {:.1f} GB/s\n", bw.threads, mib,
               bw.copy_gb_s, bw.triad_gb_s);
    const auto roofline = [&](const char* name, double bytes) {
        const double low = bench::roofline_mlups(bw.copy_gb_s, bytes);
        const double high = bench::roofline_mlups(bw.triad_gb_s, bytes);
        fmt::print("{} with 16-bit populations, {:.0f} bytes a cell update: roofline {:.0f} to {:.0f} MLUPS\n", name,
                   bytes, low, high);
        return fmt::format("{:.0f}..{:.0f}", low, high);
    };
    const std::string d3q19 = roofline("D3Q19", bench::kD3q19HalfBytes);
    const std::string d3q27 = roofline("D3Q27", bench::kD3q27HalfBytes);
    fmt::print("copy_gb_s={:.1f} triad_gb_s={:.1f} d3q19_mlups={} d3q27_mlups={}\n", bw.copy_gb_s, bw.triad_gb_s, d3q19,
               d3q27);
    return 0;
}
