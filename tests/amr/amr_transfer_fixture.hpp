#pragma once
// The "AMR transfer" module compiled once per test program and device kind, a small level
// pair with random flow on the CPU and on the GPU, and the kernels driven by hand.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "amr/amr_transfer.hpp"
#include "amr/fast_refinement.hpp"
#include "lbm/d3q19_flow_gpu.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum::test {

// The test device of one kind, opened once per test program.
struct TransferDevice {
    TestGpu gpu;
    bool has_f16 = false;
    bool f16_missing = false;  // the adapter offers no 16-bit shader floats
    std::string problem;       // set when the device could not be opened
};

// The module's kernels, or the probe kernels of its helpers; each compiled once per test
// program and device kind, when a test first needs them.
struct TransferPipelines {
    std::string problem;  // set when the module or a pipeline failed
    std::map<std::string, gpu::ComputePipeline, std::less<>> kernels;
};

const TransferDevice& transfer_device(bool f16);
const TransferPipelines& transfer_kernels(bool f16);
const TransferPipelines& transfer_probes(bool f16);

// Sentinel population code: no transfer writes a value this far from equilibrium.
inline constexpr std::uint16_t kUntouched = 0x7000;

struct PairCase {
    const char* name;
    std::uint8_t floor_contact;
    std::uint8_t symmetry_contact;
    FloorKind floor_kind;
};

// No contact, a no-slip floor, a mirrored floor, a symmetry plane.
std::vector<PairCase> pair_cases();

struct CpuPair {
    LevelPairLayout layout;
    std::uint8_t mirror = 0;
    FastLevelState parent;
    FastLevelState fine;
};

// A pair whose parent and fine grids hold random populations near rest, random fields
// and a few solid cells; the parent has an odd cell count.
CpuPair random_pair(const PairCase& c, std::uint32_t seed);

struct GpuLevel {
    PopulationStorage pops;
    gpu::Buffer fields;
    gpu::Buffer mask;
    gpu::Buffer ghost;
    std::uint64_t ghost_elements = 0;
};

struct GpuPair {
    GpuLevel parent;
    GpuLevel fine;
    gpu::Buffer coupling;
    AmrCouplingLayout coupling_layout;
    AmrTransferCounts counts;
};

// The device and the module's kernels.
class AmrTransferGpu : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override;
    void open_device();
    void take(const TransferPipelines& pipelines);
    const gpu::ComputePipeline& pipeline(std::string_view entry) const { return pipes->kernels.at(std::string(entry)); }

    const gpu::Device& device() const { return dev->gpu.device; }
    const gpu::Queue& queue() const { return dev->gpu.queue; }

    GpuPair upload(const CpuPair& pair);
    GpuLevel upload_level(const FastLevelState& level);
    gpu::Buffer config(const CpuPair& pair, const AmrConfigVariant& v);

    // Runs one kernel over n invocations with the pair's buffers that it binds.
    void run(std::string_view kernel, const GpuPair& pair, const gpu::Buffer& config, std::uint32_t n);

    void write_codes(const GpuLevel& level, const std::vector<std::uint16_t>& codes);
    void fill_ghost(const GpuLevel& level, std::uint16_t code);
    std::vector<std::uint16_t> read_codes(const GpuLevel& level, const GridDims& dims);
    std::vector<std::uint16_t> read_ghost(const GpuLevel& level);
    std::vector<PackedField> read_fields(const GpuLevel& level, std::size_t cells);
    std::vector<float> read_floats(const gpu::Buffer& buffer);
    void write_floats(const gpu::Buffer& buffer, std::uint64_t first, const std::vector<float>& values);

    const TransferDevice* dev = nullptr;
    const TransferPipelines* pipes = nullptr;
};

// The device and the probe kernels.
class AmrTransferProbes : public AmrTransferGpu {
protected:
    void SetUp() override;
};

// ---- CPU-side checks -------------------------------------------------------------------------

std::uint64_t cells_of(const GridDims& d);

// Decoded populations within 0.000008; the first few differences are reported.
void expect_codes_match(const std::vector<std::uint16_t>& gpu, const std::vector<std::uint16_t>& cpu,
                        std::uint64_t stride, const std::string& what);
void expect_fields_match(const std::vector<PackedField>& gpu, const std::vector<PackedField>& cpu,
                         const std::string& what);
void expect_floats_match(const std::vector<float>& gpu, std::uint64_t first, const std::vector<float>& cpu, float tolerance,
                         const std::string& what);

}  // namespace kestrum::test
