// Reading speed of the binary STL reader on a 1,000,000-triangle file: parsing the
// bytes in memory, and reading the file from disk plus parsing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "geometry/mesh/mesh.hpp"

namespace {

constexpr std::uint32_t triangle_count = 1'000'000;

// Binary STL layout: an 80-byte header, a 4-byte count, then 50 bytes a triangle, here 50,000,084
// bytes in all. The fixed seed repeats the same coordinates on each run with the same standard
// library.
std::vector<std::uint8_t> make_binary_stl() {
    std::vector<std::uint8_t> bytes(84 + 50 * std::size_t{triangle_count}, 0);
    // Copied in the host's byte order, which matches the format on little-endian machines.
    std::memcpy(bytes.data() + 80, &triangle_count, 4);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(-2.0f, 2.0f);
    for (std::size_t i = 0; i < triangle_count; ++i) {
        float vertices[9];
        for (float& f : vertices) f = coordinate(random);
        // Skips the 12-byte normal, which stays zero as do the two attribute bytes at the end.
        // Triangle 1 has its vertices at 84 + 50 + 12 = 146.
        std::memcpy(bytes.data() + 84 + 50 * i + 12, vertices, sizeof vertices);
    }
    return bytes;
}

// Built on the first call and shared afterwards; the benchmarks call it before their loops, so
// generation is not timed.
const std::vector<std::uint8_t>& stl_bytes() {
    static const std::vector<std::uint8_t> bytes = make_binary_stl();
    return bytes;
}

// The first call writes the file and later calls only return its path. The stream closes when the
// lambda returns, so the data is flushed before a caller opens the file.
std::filesystem::path stl_file() {
    static const std::filesystem::path path = [] {
        auto p = std::filesystem::temp_directory_path() / "kestrum_bench_stl_read.stl";
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char*>(stl_bytes().data()),
                  static_cast<std::streamsize>(stl_bytes().size()));
        return p;
    }();
    return path;
}

void BM_ReadStlFromMemory(benchmark::State& state) {
    const auto& bytes = stl_bytes();
    for (auto _ : state) {
        auto mesh = kestrum::read_stl(bytes);
        if (!mesh) state.SkipWithError("read_stl failed");
        benchmark::DoNotOptimize(mesh);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["triangles"] = triangle_count;
}

void BM_ReadStlFromFile(benchmark::State& state) {
    const auto path = stl_file();
    const auto size = std::filesystem::file_size(path);
    for (auto _ : state) {
        // Opening the file and allocating the zero-filled buffer count towards the time, besides
        // reading and parsing. The system may serve the freshly written file from its cache.
        std::ifstream in(path, std::ios::binary);
        std::vector<std::uint8_t> bytes(size);
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
        auto mesh = kestrum::read_stl(bytes);
        if (!mesh) state.SkipWithError("read_stl failed");
        benchmark::DoNotOptimize(mesh);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Plain copy of the same bytes: the memory-speed yardstick for the reader.
void BM_CopyBytes(benchmark::State& state) {
    const auto& bytes = stl_bytes();
    for (auto _ : state) {
        std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

}  // namespace

BENCHMARK(BM_ReadStlFromMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadStlFromFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyBytes)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Must follow the last benchmark, since stl_file() would not write the file again. If a filter
    // skipped the file benchmark, this call creates the file and then removes it.
    std::filesystem::remove(stl_file());
    return 0;
}
