/*
 * Checks the interface and the helper functions of the transfer module; whole transfers are not
 * run here. One test reflects the bind group layout of each kernel pipeline and compares it with a
 * fixed table. The others fill a small input or uniform buffer, dispatch one workgroup of a probe
 * kernel through run_probe and compare the words read back with values worked out by hand or built
 * on the CPU. The fixtures supply device and pipelines: AmrTransferGpu for the kernels,
 * AmrTransferProbes for the probes.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "amr_transfer_fixture.hpp"
#include "gpu/gpu_test_helpers.hpp"

namespace kestrum::test {
namespace {

// One workgroup of a probe kernel; the words it wrote.
std::vector<std::uint32_t> run_probe(const gpu::Device& device, const gpu::ComputePipeline& probe,
                                     std::vector<gpu::BindGroupEntry> entries, const gpu::Buffer& output) {
    // The layout is taken from the pipeline itself, so the entries must name exactly the bindings
    // of the probe's group 0; a missing or extra one makes the bind group invalid.
    const gpu::BindGroup group =
        device.create_bind_group({"probe", probe.get_bind_group_layout(0), std::move(entries)});
    gpu::CommandEncoder encoder = device.create_command_encoder();
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass({"probe"});
    pass.set_pipeline(probe);
    pass.set_bind_group(0, group);
    pass.dispatch_workgroups(1);
    pass.end();
    // The dispatch has to be submitted before the words are read back. Callers create the output
    // with COPY_SRC so that it can be read.
    device.queue().submit(encoder.finish());
    return read_words(device, output);
}

// ---- the kernels' shape ------------------------------------------------------------------

TEST_P(AmrTransferGpu, EachKernelReachesExactlyItsBindings) {
    using T = gpu::BufferBindingType;
    // Each row is in ascending order because the reflected bindings are sorted before the
    // comparison.
    const std::map<std::string_view, std::vector<std::uint32_t>> rows{
        {AmrKernel::save, {2, 3, 7, 10, 11, 14}},
        {AmrKernel::explode, {2, 5, 6, 7, 12, 13, 15}},
        {AmrKernel::collect, {2, 5, 7, 8, 12, 13, 15}},
        {AmrKernel::collect_q, {2, 5, 7, 8, 12, 13, 15}},
        {AmrKernel::gather, {2, 6, 7, 8}},
        {AmrKernel::restrict, {2, 3, 4, 7, 9, 10, 11, 14}},
    };
    for (const auto& [kernel, row] : rows) {
        const auto& entries = pipeline(kernel).get_bind_group_layout(0).entries();
        std::vector<std::uint32_t> bindings;
        for (const auto& e : entries) {
            bindings.push_back(e.binding);
            const T type = std::get<gpu::BufferBindingLayout>(e.type).type;
            // Binding 2 is the uniform and 8 and 9 are read-only; the rest are writable storage.
            // For gather, {2, 6, 7, 8} therefore means uniform, storage, storage, read-only.
            const T expected = e.binding == 2 ? T::Uniform : (e.binding == 8 || e.binding == 9) ? T::ReadOnlyStorage
                                                                                                 : T::Storage;
            EXPECT_EQ(type, expected) << kernel << " binding " << e.binding;
        }
        // Sorting makes the check independent of the order in which the layout lists its entries.
        // Comparing the whole vector then catches an extra binding as well as a missing one.
        std::sort(bindings.begin(), bindings.end());
        EXPECT_EQ(bindings, row) << kernel;
    }
}

// ---- helpers, through probe kernels --------------------------------------------------------

TEST_P(AmrTransferProbes, FieldCodecRoundsToNearestEven) {
    struct Case {
        const char* what;
        float value;
        std::uint32_t bits;
    };
    // Half floats near 1 are 2^-10 apart, so 1 + 2^-11 lies midway between 0x3c00 and 0x3c01 and
    // goes to the even one. 65520 is midway between 65504, the largest finite half, and 65536, and
    // becomes infinity. NaN is expected as infinity too, and -1e-9 keeps its sign as negative
    // zero.
    const Case cases[] = {
        {"1", 1.0f, 0x3c00},
        {"65504", 65504.0f, 0x7bff},
        {"65520", 65520.0f, 0x7c00},
        {"NaN", std::nanf(""), 0x7c00},
        {"2^-24", std::ldexp(1.0f, -24), 0x0001},
        {"2^-25 (tie to even)", std::ldexp(1.0f, -25), 0x0000},
        {"1.5 * 2^-24 (tie up to even)", 1.5f * std::ldexp(1.0f, -24), 0x0002},
        {"-1e-9", -1e-9f, 0x8000},
        {"-2.5", -2.5f, 0xc100},
        {"1 + 2^-11 (tie to even)", 1.0f + std::ldexp(1.0f, -11), 0x3c00},
        {"1 + 3 * 2^-11 (tie up)", 1.0f + 3.0f * std::ldexp(1.0f, -11), 0x3c02},
        {"2^-14 - 2^-25 rounds up to the smallest normal", std::ldexp(1.0f, -14) - std::ldexp(1.0f, -25), 0x0400},
    };
    // Word 0 is the number of values that follow: 12 cases here, raised to 18 once the decode
    // words are counted. The values themselves start at word 1.
    std::vector<std::uint32_t> in{static_cast<std::uint32_t>(std::size(cases))};
    for (const Case& c : cases) in.push_back(std::bit_cast<std::uint32_t>(c.value));
    // Decoding reuses each case's expected bits, plus the two exponent-31 readings.
    const std::vector<std::uint32_t> decode{0x0001, 0x7c00, 0x7c01, 0xfc00, 0x8000, 0x3555};
    in[0] += static_cast<std::uint32_t>(decode.size());
    for (std::uint32_t h : decode) in.push_back(h);

    const auto usage = gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_SRC;
    const gpu::Buffer input = gpu::create_buffer_with_data(device(), queue(), "probe in", std::as_bytes(std::span(in)), usage);
    // The probe answers with two words per value, the encoded half and then the decoded float,
    // hence 8 bytes for each input word.
    const gpu::Buffer output = device().create_buffer({"probe out", 8 * in.size(), usage | gpu::BufferUsage::COPY_DST});
    const std::vector<std::uint32_t> out =
        run_probe(device(), pipeline("amr_probe_codec"), {gpu::buffer_entry(20, output), gpu::buffer_entry(21, input)}, output);

    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(out[2 * i], cases[i].bits) << cases[i].what;
    const std::size_t d0 = std::size(cases);
    // Decoded results sit in the odd words after the 12 encode cases, so value(0) reads out[25].
    const auto value = [&](std::size_t k) { return std::bit_cast<float>(out[2 * (d0 + k) + 1]); };
    EXPECT_EQ(value(0), std::ldexp(1.0f, -24));
    // Exponent 31 decodes as an ordinary power of two instead of infinity or NaN: 0x7c00 gives
    // 65536 and 0x7c01 gives 65600.
    EXPECT_EQ(value(1), 65536.0f);
    EXPECT_EQ(value(2), 65536.0f * (1.0f + 1.0f / 1024.0f));
    EXPECT_EQ(value(3), -65536.0f);
    // Negative zero compares equal to 0.0f, so the sign needs its own test.
    EXPECT_TRUE(value(4) == 0.0f && std::signbit(value(4)));
    EXPECT_EQ(value(5), half_bits_to_float(0x3555));
}

TEST_P(AmrTransferProbes, SurfacesFacesAndAddresses) {
    const CpuPair pair = random_pair(pair_cases()[0], 1);
    const gpu::Buffer uniform = config(pair, AmrConfigVariant{});  // ghost addressing off
    const gpu::Buffer output = device().create_buffer(
        {"probe out", 4 * 40, gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_SRC | gpu::BufferUsage::COPY_DST});
    const std::vector<std::uint32_t> out =
        run_probe(device(), pipeline("amr_probe_cells"), {gpu::buffer_entry(2, uniform), gpu::buffer_entry(20, output)}, output);

    EXPECT_EQ(out[0], 26u);
    EXPECT_EQ(out[1], 4u);
    EXPECT_EQ(out[2], 25u);
    // Six whole faces of a 2x2x2 grid: 24 entries, every cell thrice, once per axis; then none.
    std::map<std::uint32_t, std::set<std::uint32_t>> faces_of_cell;
    // An entry packs the cell in its low 8 bits and the face above them, four entries to a face.
    // Entry 9 must be on face 2, which is axis 1.
    for (std::uint32_t j = 0; j < 24; ++j) {
        ASSERT_NE(out[3 + j], 0xffffffffu) << j;
        const std::uint32_t cell = out[3 + j] & 0xff, face = out[3 + j] >> 8;
        EXPECT_EQ(face, j / 4) << j;
        // The insert fails if the cell was already listed on this axis. With 24 entries and 8
        // cells times 3 axes, no repeat means that every combination occurs.
        EXPECT_TRUE(faces_of_cell[cell].insert(face / 2).second) << "cell " << cell << " twice on one axis";
    }
    EXPECT_EQ(faces_of_cell.size(), 8u);
    for (const auto& [cell, axes] : faces_of_cell) EXPECT_EQ(axes.size(), 3u) << cell;
    EXPECT_EQ(out[27], 0xffffffffu);
    // Grid 4x3x2, cell (1, 1, 1) = 17, odd = 1: direction 1 in slot 2 of (2, 1, 1) = 18,
    // direction 2 in slot 1 of the cell itself.
    EXPECT_EQ(out[28], 2u);
    EXPECT_EQ(out[29], 18u);
    EXPECT_EQ(out[30], 1u);
    EXPECT_EQ(out[31], 17u);
    // x = -1 without ghost addressing: x = 3 of the same row.
    EXPECT_EQ(out[32], 0u);
    // This is 19, the last cell of the row 16 to 19 that also holds cell 17.
    EXPECT_EQ(out[33], 3u + 4u * (1u + 3u * 1u));
    EXPECT_EQ(out[34], 0u);  // pack_field(0, 0, 0, 1)
    EXPECT_EQ(out[35], 0u);
    EXPECT_EQ(out[36], 0u);  // surface_cell inverts surface_index
}

// The fifteen uniform buffers of a pair hold each variant's words, floor speed 0, as a kernel reads them.
TEST_P(AmrTransferProbes, PairConfigBuffersHoldTheirVariants) {
    const CpuPair pair = random_pair(pair_cases()[2], 3);  // mirrored floor
    const LevelPairLayout& l = pair.layout;
    const AmrCouplingOffsets offsets = amr_coupling_layout(l).offsets;
    for (AmrKernelFamily family : {AmrKernelFamily::Fast, AmrKernelFamily::MidBase}) {
        // The buffers come from the production helper, while the expected words are encoded below
        // from the same variant table, so a buffer filled from the wrong variant shows up.
        const auto buffers = create_amr_transfer_configs(device(), queue(), l, pair.mirror, family);
        const auto variants = amr_transfer_variants(family);
        const auto expect_words = [&](const gpu::Buffer& buffer, const AmrConfigVariant& v, const char* row) {
            EXPECT_EQ(buffer.size(), kAmrConfigBytes) << row;
            const gpu::Buffer output = device().create_buffer(
                {"probe out", 4 * 24, gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_SRC});
            const std::vector<std::byte> words =
                amr_config_words(l, offsets, 0.0f, pair.mirror, v.upcoming, v.second, v.without_fields, v.flags);
            // The expected block starts as zeros and must hold the encoded words, which may
            // therefore take at most 96 bytes.
            std::vector<std::uint32_t> expected(24);
            std::memcpy(expected.data(), words.data(), words.size());
            const auto seen =
                run_probe(device(), pipeline("amr_probe_uniform"), {gpu::buffer_entry(2, buffer), gpu::buffer_entry(20, output)}, output);
            EXPECT_EQ(seen, expected) << row << " family " << static_cast<int>(family);
        };
        // There are two buffers for each of the seven rows; gather has a single one, which makes
        // fifteen.
        for (std::size_t k = 0; k < 2; ++k) {
            expect_words(buffers.save[k], variants.save[k], "save");
            expect_words(buffers.restrict_with_fields[k], variants.restrict_with_fields[k], "restrict with fields");
            expect_words(buffers.restrict_without_fields[k], variants.restrict_without_fields[k],
                         "restrict without fields");
            expect_words(buffers.restrict_fields_only[k], variants.restrict_fields_only[k], "restrict fields only");
            expect_words(buffers.restrict_edge[k], variants.restrict_edge[k], "lean restrict");
            expect_words(buffers.explode[k], variants.explode[k], "explode");
            expect_words(buffers.collect[k], variants.collect[k], "collect");
        }
        expect_words(buffers.gather, variants.gather, "gather");
    }
}

// Parameterized tests run only once their suite is instantiated, and the derived fixture is a
// suite of its own.
KESTRUM_INSTANTIATE_PRECISIONS(AmrTransferGpu);
KESTRUM_INSTANTIATE_PRECISIONS(AmrTransferProbes);

}  // namespace
}  // namespace kestrum::test
