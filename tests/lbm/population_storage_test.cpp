/*
 * Checks population storage from its layout and byte conversions on the CPU to upload, kernel
 * writes and read-back on the GPU. Populations are 16-bit codes in 19 directions with an even
 * stride, split over three buffers; a device without 16-bit floats holds the binary32 value of
 * each code, and read-back narrows it again. The statistics tests feed such codes, packed fields
 * and a solid mask to add_readback_to_flow_stats. The GPU tests join both ends: upload or create
 * the storage, copy it into segments, submit, read the segments and compare codes.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/fatal_error.hpp"
#include "gpu/readback.hpp"
#include "lbm/d3q19.hpp"
#include "lbm/d3q19_flow_gpu.hpp"
#include "lbm/pop_f32.hpp"
#include "population_gpu_fixture.hpp"

namespace kestrum {
namespace {

std::vector<std::byte> code_bytes(const std::vector<std::uint16_t>& codes) {
    std::vector<std::byte> bytes(codes.size() * 2);
    std::memcpy(bytes.data(), codes.data(), bytes.size());
    return bytes;
}

std::vector<std::byte> field_bytes(const std::vector<PackedField>& fields) {
    std::vector<std::byte> bytes(fields.size() * 8);
    std::memcpy(bytes.data(), fields.data(), bytes.size());
    return bytes;
}

PackedField packed(float ux, float uy, float uz, float density) {
    return pack_macro_field(ux, uy, uz, density).value();
}

TEST(PopulationLayout, OddCellCountsGetAPaddedEvenStride) {
    // An even stride makes each direction start on a 32-bit word even with 2-byte codes.
    EXPECT_EQ(population_stride(5), 6u);
    EXPECT_EQ(population_stride(6), 6u);
    EXPECT_EQ(population_stride(0), 0u);
    const auto r = population_ranges(5);
    // The 19 directions are split 7, 6 and 6 over the buffers. Starts count elements, not bytes:
    // 0, then 7 × 6 = 42, then 42 + 36 = 78.
    EXPECT_EQ(r[0].first, 0u);
    EXPECT_EQ(r[0].count, 42u);  // buffer A: 7 directions × 6
    EXPECT_EQ(r[1].first, 42u);
    EXPECT_EQ(r[1].count, 36u);
    EXPECT_EQ(r[2].first, 78u);
    EXPECT_EQ(r[2].count, 36u);
    EXPECT_EQ(r[2].first + r[2].count, 19u * 6u);
}

TEST(PopulationLayout, DeviceBytesOfCodes) {
    const std::vector<std::uint16_t> codes{0x3C00, 0x0001, 0xFC00, 0x7C01, 0x8000, 0x7BFF};
    const auto halves = population_device_bytes(codes, true);
    EXPECT_EQ(halves, code_bytes(codes));

    const auto wide = population_device_bytes(codes, false);
    ASSERT_EQ(wide.size(), codes.size() * 4);
    // Some entries are compared as bits because value comparison is blind to them: a NaN equals
    // nothing and -0 equals 0.
    std::vector<std::uint32_t> bits(codes.size());
    std::memcpy(bits.data(), wide.data(), wide.size());
    EXPECT_EQ(std::bit_cast<float>(bits[0]), 1.0f);
    EXPECT_EQ(std::bit_cast<float>(bits[1]), 0x1p-24f);
    EXPECT_EQ(std::bit_cast<float>(bits[2]), -std::numeric_limits<float>::infinity());
    // The payload 1 of 0x7C01 moves up 13 bits to 0x2000 and the quiet bit 0x400000 is set.
    // Narrowing that gives 0x7E01, not the original 0x7C01.
    EXPECT_EQ(bits[3], 0x7FC02000u);  // signalling NaN made quiet, payload kept high
    EXPECT_EQ(bits[4], 0x80000000u);
    EXPECT_EQ(std::bit_cast<float>(bits[5]), 65504.0f);
    // Narrowing gives the codes back, the NaN as its quiet form.
    std::vector<std::uint16_t> back(codes.size());
    const auto narrowed = narrow_population_bytes(wide);
    std::memcpy(back.data(), narrowed.data(), narrowed.size());
    EXPECT_EQ(back, (std::vector<std::uint16_t>{0x3C00, 0x0001, 0xFC00, 0x7E01, 0x8000, 0x7BFF}));
}

TEST(PopulationReadback, NarrowingRoundsToNearestEvenAndOverflowsToInfinity) {
    // 65519 lies below 65520, the midpoint between 65504 and 65536, and stays finite. The two
    // values just above 1 are ties that go to the even codes 0x3C00 and 0x3C02, and -1e-9
    // underflows to -0, code 0x8000.
    const std::vector<float> values{65519.0f, 65520.0f, 1.0f + 0x1p-11f, 1.0f + 3 * 0x1p-11f, -1e-9f,
                                    std::numeric_limits<float>::quiet_NaN()};
    std::vector<std::byte> bytes(values.size() * 4 + 3);  // a stray tail is ignored
    std::memcpy(bytes.data(), values.data(), values.size() * 4);
    const auto narrowed = narrow_population_bytes(bytes);
    ASSERT_EQ(narrowed.size(), values.size() * 2);
    std::vector<std::uint16_t> codes(values.size());
    std::memcpy(codes.data(), narrowed.data(), narrowed.size());
    EXPECT_EQ(codes[0], 0x7BFF);
    EXPECT_EQ(codes[1], 0x7C00);
    EXPECT_EQ(codes[2], 0x3C00);
    EXPECT_EQ(codes[3], 0x3C02);
    EXPECT_EQ(codes[4], 0x8000);
    // The mask asks for the full exponent and the quiet bit only, leaving sign and payload open.
    EXPECT_EQ(codes[5] & 0x7E00, 0x7E00);
}

TEST(PopulationSegments, CopiesMustStartAtASegment) {
    std::vector<gpu::ReadbackSegment> segments(3);
    // These are the byte offsets for a stride of six with 2-byte codes: 42 × 2 = 84 and 78 × 2 =
    // 156. Offset 100 lies inside the second segment and matches no start.
    segments[0].offset = 0;
    segments[1].offset = 84;
    segments[2].offset = 156;
    EXPECT_EQ(segment_starting_at(segments, 84), 1u);
    EXPECT_EQ(segment_starting_at(segments, 0), 0u);
    try {
        segment_starting_at(segments, 100);
        ADD_FAILURE() << "an offset inside a segment must stop";
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "readback copies start at a segment");
    }
}

TEST(FlowStatsCheck, InfinitePopulationReportsItsSlotAndLeavesStatsAlone) {
    // Ten cells (s = 10): direction 7, cell 3 is slot 73.
    std::vector<std::uint16_t> codes(19 * 10, 0);
    codes[73] = 0x7C00;
    const std::vector<PackedField> fields(10, packed(0.1f, 0.0f, 0.0f, 1.01f));
    const std::vector<std::uint8_t> solid(10, 0);
    // The stats start out filled in, so a reset would show as well as a stray update.
    FlowStats stats{1, 0.9f, 1.1f, 4, 0.2f};
    const FlowStats before = stats;
    const auto result = add_readback_to_flow_stats(stats, code_bytes(codes), field_bytes(fields), solid);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "GPU mode: non-finite population in slot 73");
    EXPECT_EQ(stats, before);

    codes[73] = 0;
    // The reported slot is the flat index direction × stride + cell, here 6 × 10 + 9 = 69.
    codes[6 * 10 + 9] = 0x7E00;  // a NaN in the last slot of direction 6
    const auto nan = add_readback_to_flow_stats(stats, code_bytes(codes), field_bytes(fields), solid);
    EXPECT_EQ(nan.error(), "GPU mode: non-finite population in slot 69");
}

TEST(FlowStatsCheck, PaddingSlotsAreCheckedToo) {
    std::vector<std::uint16_t> codes(19 * 6, 0);  // five cells, stride 6
    // Slot 2 × 6 + 5 = 17 is the sixth slot of direction 2 and belongs to no cell. The codes are
    // checked even though the field list is empty.
    codes[2 * 6 + 5] = 0xFC00;
    const std::vector<std::uint8_t> solid(5, 0);
    FlowStats stats;
    const auto result = add_readback_to_flow_stats(stats, code_bytes(codes), {}, solid);
    EXPECT_EQ(result.error(), "GPU mode: non-finite population in slot 17");
    EXPECT_EQ(stats.readbacks, 0u);
}

TEST(FlowStatsCheck, FluidCellsSetTheExtremesAndSolidCellsOnlyGetChecked) {
    const std::vector<std::uint16_t> codes(19 * 4, 0);
    // The solid middle cell has speed 5 and density 0.5, which would take over both the maximum
    // speed and the minimum density if it were counted.
    const std::vector<PackedField> fields{packed(0.0f, 0.0f, 0.0f, 1.02f), packed(3.0f, 4.0f, 0.0f, 0.5f),
                                          packed(0.0f, 0.1f, 0.0f, 0.99f)};
    const std::vector<std::uint8_t> solid{0, 1, 0};
    FlowStats stats;
    ASSERT_TRUE(add_readback_to_flow_stats(stats, code_bytes(codes), field_bytes(fields), solid));
    // Two fluid cells still give 1: seen marks that extremes exist and does not count cells.
    EXPECT_EQ(stats.seen, 1u);
    EXPECT_EQ(stats.readbacks, 1u);
    // Packing rounds, so the expected extremes are the unpacked fields and not the literals 0.99
    // and 1.02.
    EXPECT_EQ(stats.min_density, unpack_macro_field(fields[2])->density);
    EXPECT_EQ(stats.max_density, unpack_macro_field(fields[0])->density);
    EXPECT_FLOAT_EQ(stats.max_speed, unpack_macro_field(fields[2])->uy);  // the fast solid cell does not count

    // The first fluid cell sets both extremes.
    FlowStats fresh;
    const std::vector<std::uint8_t> one_fluid{1, 1, 0};
    ASSERT_TRUE(add_readback_to_flow_stats(fresh, code_bytes(codes), field_bytes(fields), one_fluid));
    EXPECT_EQ(fresh.min_density, fresh.max_density);
    EXPECT_EQ(fresh.min_density, unpack_macro_field(fields[2])->density);
}

TEST(FlowStatsCheck, InvalidFieldKeepsTheCellsBeforeIt) {
    const std::vector<std::uint16_t> codes(19 * 4, 0);
    // The third field holds an infinite velocity half.
    std::vector<PackedField> fields{packed(0.0f, 0.0f, 0.0f, 1.2f), packed(0.3f, 0.0f, 0.0f, 1.0f),
                                    PackedField{{0x7C00u, 0u}}};
    // The cell with the bad field is solid, so the error also shows that fields of solid cells are
    // decoded.
    const std::vector<std::uint8_t> solid{0, 0, 1};
    FlowStats stats;
    const auto result = add_readback_to_flow_stats(stats, code_bytes(codes), field_bytes(fields), solid);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "GPU mode: invalid field at cell 2: macro field components must be finite");
    // Unlike a bad population, a bad field is found while the statistics are being updated: the
    // two cells before it have already counted, but the read as a whole has not, so readbacks
    // stays 0.
    EXPECT_EQ(stats.seen, 1u);
    EXPECT_NEAR(stats.max_speed, 0.3f, 1e-3f);
    EXPECT_EQ(stats.readbacks, 0u);
}

TEST(FlowStatsCheck, FewerFieldsThanCellsStillCountAsARead) {
    const std::vector<std::uint16_t> codes(19 * 4, 0);
    const std::vector<PackedField> fields{packed(0.0f, 0.0f, 0.0f, 1.0f)};
    // Three solid flags meet one field; the two cells without a field are passed over without an
    // error.
    const std::vector<std::uint8_t> solid(3, 0);
    FlowStats stats;
    ASSERT_TRUE(add_readback_to_flow_stats(stats, code_bytes(codes), field_bytes(fields), solid));
    EXPECT_EQ(stats.readbacks, 1u);
    // A grid without cells has no stride; its codes are still checked.
    const std::vector<std::uint16_t> stray{0x7C00};
    EXPECT_EQ(add_readback_to_flow_stats(stats, code_bytes(stray), {}, {}).error(),
              "GPU mode: non-finite population in slot 0");
}

TEST(FlowStateAtRest, ZeroCodesFieldsAndMask) {
    const LevelFlowState state = flow_state_at_rest(3, 1, 1);
    // Three cells have stride 4, so there are 19 × 4 = 76 codes.
    EXPECT_EQ(state.population_codes, std::vector<std::uint16_t>(76, 0));
    EXPECT_EQ(state.fields, std::vector<PackedField>(3));
    EXPECT_EQ(state.mask_words, std::vector<std::uint32_t>(3, 0));
    EXPECT_EQ(state.dimensions, (std::array<std::uint32_t, 3>{3, 1, 1}));
    // Code 0 is the weight of its direction and the zero field is density 1 at rest.
    for (std::size_t q = 0; q < 19; ++q) EXPECT_EQ(decode_population(q, 0), D3q19Directions::weights[q]);
    EXPECT_EQ(*unpack_macro_field(PackedField{}), (MacroField{0.0f, 0.0f, 0.0f, 1.0f}));
}

TEST(FlowStateAtRest, GridsBeyondThirtyTwoBitCellsStop) {
    // 65536 × 65536 is 2^32, one more than the largest 32-bit count, and must be refused rather
    // than wrap to 0.
    EXPECT_THROW(flow_state_at_rest(65536, 65536, 1), FatalError);
    EXPECT_EQ(flow_state_at_rest(0, 4, 4).population_codes.size(), 0u);
}

TEST(PopulationUpload, WrongCodeCountStops) {
    const std::vector<std::uint16_t> codes(19 * 5, 0);  // five cells need 19 × 6
    try {
        // A default-constructed device and queue are enough, because 95 codes against the needed
        // 114 are refused before anything is created on them.
        upload_populations(gpu::Device{}, gpu::Queue{}, "D3Q19 model populations", codes, 5);
        ADD_FAILURE() << "an unpadded code list must stop";
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "population layout");
    }
}

}  // namespace

namespace test {
namespace {

using PopulationStorageGpu = PopulationGpuTest;

TEST(PopulationBytes, WidthFollowsTheHalfFloatFeature) {
    TestDeviceOptions without;
    without.shader_f16 = false;
    auto plain = open_test_device(without);
    ASSERT_TRUE(plain.has_value()) << plain.error().message;
    EXPECT_EQ(population_bytes_for_device(plain->device), 4u);
    auto with_f16 = open_test_device();
    ASSERT_TRUE(with_f16.has_value()) << with_f16.error().message;
    if (!with_f16->device.features().contains(gpu::Feature::ShaderF16)) GTEST_SKIP() << "adapter without 16-bit shader floats";
    EXPECT_EQ(population_bytes_for_device(with_f16->device), 2u);
}

// Reads a whole storage back through the model's segments and returns the code part
// as codes.
std::vector<std::uint16_t> codes_through_segments(const gpu::Device& device, const PopulationStorage& storage,
                                                  std::uint64_t cells) {
    // Field and force parts are requested with 4 bytes each and get 16, which is where the 16 + 16
    // in the size check below comes from. Only the population segments receive copies here.
    const auto segments = create_model_readback_segments(device, storage, 4, 4, 1);
    gpu::CommandEncoder encoder = device.create_command_encoder();
    encode_readback_copies(segments, encoder, storage, 0);
    device.queue().submit(encoder.finish());
    const auto image = read_back_segments(segments, device);
    // The function returns a value, so gtest's ASSERT macros cannot be used; the empty result
    // makes the caller's comparison fail.
    EXPECT_TRUE(image.has_value());
    if (!image) return {};
    const std::size_t element = population_bytes_for_device(device);
    const std::size_t code_part = 19 * population_stride(cells) * element;
    EXPECT_EQ(image->size(), storage.bytes[0] + storage.bytes[1] + storage.bytes[2] + 16 + 16);
    const auto half = readback_populations_as_half(device, std::span(*image).first(code_part));
    std::vector<std::uint16_t> codes(half.size() / 2);
    std::memcpy(codes.data(), half.data(), half.size());
    return codes;
}

TEST_P(PopulationStorageGpu, OddGridRoundTripsThroughTheThreeBuffers) {
    constexpr std::uint64_t cells = 5;
    std::vector<std::uint16_t> codes(19 * 6);
    // The codes run from 0x3000 to 0x3317, all finite and different, so widening and narrowing
    // gives them back exactly and a slot that moved would show.
    for (std::size_t k = 0; k < codes.size(); ++k) codes[k] = static_cast<std::uint16_t>(0x3000 + 7 * k);
    codes[5] = 0x3555;  // padding of direction 0
    // Direction 7 is the first one in the second buffer, so its cell 2 is element 2 of buffers[1]
    // below.
    codes[7 * 6 + 2] = 0x3C00;
    // The scope stays open until the read-back is done, so validation errors from buffer creation,
    // copies and submission are caught together.
    gpu.device.push_error_scope(gpu::ErrorFilter::Validation);
    const PopulationStorage storage = upload_populations(gpu.device, gpu.queue, "D3Q19 model populations", codes, cells);
    const std::size_t element = has_f16() ? 2 : 4;
    EXPECT_EQ(storage.bytes[0], 42 * element);
    EXPECT_EQ(storage.bytes[1], 36 * element);
    EXPECT_EQ(storage.bytes[2], 36 * element);
    for (const auto& b : storage.buffers) {
        EXPECT_EQ(b.label(), "D3Q19 model populations");
        EXPECT_NE(b.usage() & gpu::BufferUsage::STORAGE, 0u);
    }
    // The element as the kernels see it: the code, or its exact binary32 value.
    if (has_f16()) {
        EXPECT_EQ(read_as<std::uint16_t>(storage.buffers[1])[2], 0x3C00);
    } else {
        EXPECT_EQ(read_as<float>(storage.buffers[1])[2], 1.0f);
    }
    EXPECT_EQ(codes_through_segments(gpu.device, storage, cells), codes);
    const auto error = gpu.device.pop_error_scope();
    ASSERT_FALSE(error) << error->message;
}

TEST_P(PopulationStorageGpu, EmptyGridGetsSmallUnwrittenBuffers) {
    const PopulationStorage storage = upload_populations(gpu.device, gpu.queue, "AMR populations", {}, 0);
    // An empty grid still gets real buffers of 16 bytes. WebGPU starts new buffers at zero, so
    // four zero words come back although nothing was written.
    for (std::size_t b = 0; b < 3; ++b) {
        EXPECT_EQ(storage.bytes[b], 16u);
        EXPECT_EQ(storage.buffers[b].size(), 16u);
        EXPECT_EQ(read_as<std::uint32_t>(storage.buffers[b]), std::vector<std::uint32_t>(4, 0));
    }
}

// A kernel stores a population through the codec; the read-back code is what the
// CPU encoder gives, and the statistics see the decoded flow.
constexpr std::string_view kStoreKernel = R"(enable f16;

@group(0) @binding(0) var<storage, read> input: array<f32>;
@group(0) @binding(2) var<storage, read_write> populations: array<f16>;

@compute @workgroup_size(64)
fn store_codes(@builtin(global_invocation_id) id: vec3<u32>) {
    let i = id.x;
    if (i >= arrayLength(&input)) {
        return;
    }
    populations[i] = f16((input[i] - select(1.0 / 18.0, 1.0 / 3.0, i < 2u)) * 32768.0);
}
)";

// The kernel stores (f - weight) × 32768 as a 16-bit float. With stride 2, elements 0 and 1 belong
// to direction 0 with weight 1/3 and the next two to direction 1 with weight 1/18; 0.34 becomes
// about 218.45 before rounding. One group has 64 invocations, and the arrayLength guard lets only
// the first four write, so code 4 keeps its 0.
TEST_P(PopulationStorageGpu, KernelStoredPopulationsReadBackAsTheirCodes) {
    constexpr std::uint64_t cells = 2;
    const std::vector<std::uint16_t> rest(19 * 2, 0);
    const PopulationStorage storage = upload_populations(gpu.device, gpu.queue, "D3Q19 model populations", rest, cells);
    // Directions 0 (cells 0, 1) and 1 (cells 0, 1) get new values.
    const std::vector<float> f{0.34f, 1.0f / 3.0f, 0.05f, 0.06f};
    const gpu::Buffer input = buffer_with(std::span<const float>(f));
    const gpu::ComputePipeline pipeline = population_pipeline(kStoreKernel, "store_codes");
    const ModelBindingEntry entries[] = {{0, input}, {2, storage.buffers[0]}};
    run(pipeline, create_model_bind_group(gpu.device, pipeline, entries), 1);
    const auto codes = codes_through_segments(gpu.device, storage, cells);
    ASSERT_EQ(codes.size(), rest.size());
    EXPECT_EQ(codes[0], encode_population(0, f[0]));
    EXPECT_EQ(codes[1], encode_population(0, f[1]));
    EXPECT_EQ(codes[2], encode_population(1, f[2]));
    EXPECT_EQ(codes[3], encode_population(1, f[3]));
    EXPECT_EQ(codes[4], 0u);
}


TEST_P(PopulationStorageGpu, ModelImageIsCodesThenFieldsThenForce) {
    constexpr std::uint64_t cells = 3;
    const PopulationStorage storage = create_model_population_storage(gpu.device, gpu.queue, cells);
    std::vector<PackedField> fields(cells);
    for (std::uint32_t c = 0; c < cells; ++c) fields[c] = packed(0.01f * c, 0.0f, 0.0f, 1.0f);
    const std::vector<float> force{1.5f, -2.0f, 0.25f, 0.0f};
    const gpu::Buffer field_buffer = buffer_with(std::span<const PackedField>(fields));
    const gpu::Buffer force_buffer = buffer_with(std::span<const float>(force));
    const auto segments = create_model_readback_segments(gpu.device, storage, cells * 8, 16, 1);
    ASSERT_EQ(segments.size(), 5u);
    const std::uint64_t codes_end = storage.bytes[0] + storage.bytes[1] + storage.bytes[2];
    EXPECT_EQ(segments[3].offset, codes_end);
    EXPECT_EQ(segments[4].offset, codes_end + cells * 8);

    gpu::CommandEncoder encoder = gpu.device.create_command_encoder();
    encode_readback_copies(segments, encoder, storage, 0);
    // The field and force values are not part of the storage, so the test copies them into
    // segments 3 and 4 itself, in the same encoder and before the submit.
    encoder.copy_buffer_to_buffer(field_buffer, 0, segments[3].buffer, 0, cells * 8);
    encoder.copy_buffer_to_buffer(force_buffer, 0, segments[4].buffer, 0, 16);
    gpu.queue.submit(encoder.finish());
    const auto image = read_back_segments(segments, gpu.device);
    ASSERT_TRUE(image.has_value());

    const std::size_t element = has_f16() ? 2 : 4;
    ASSERT_EQ(codes_end, 19 * population_stride(cells) * element);
    const auto half = readback_populations_as_half(gpu.device, std::span(*image).first(codes_end));
    std::vector<std::uint16_t> codes(half.size() / 2);
    std::memcpy(codes.data(), half.data(), half.size());
    EXPECT_EQ(codes, std::vector<std::uint16_t>(19 * 4, kModelStartCode));  // padding included

    FlowStats stats;
    const std::vector<std::uint8_t> solid(cells, 0);
    ASSERT_TRUE(add_readback_to_flow_stats(stats, half, std::span(*image).subspan(codes_end, cells * 8), solid));
    EXPECT_EQ(stats.readbacks, 1u);
    // Only ux is nonzero and it grows with the cell index, so the top speed is the unpacked ux of
    // the last cell.
    EXPECT_EQ(stats.max_speed, unpack_macro_field(fields[2])->ux);
    std::vector<float> force_back(4);
    std::memcpy(force_back.data(), image->data() + codes_end + cells * 8, 16);
    EXPECT_EQ(force_back, force);
}

TEST_P(PopulationStorageGpu, CheckedOnTheGpuTheSegmentsArePlaceholders) {
    const PopulationStorage storage = create_model_population_storage(gpu.device, gpu.queue, 4);
    // The final 0 replaces the 1 used above. There are still five segments, but their 16-byte
    // buffers and offsets 4 apart no longer depend on the data sizes 32 and 16.
    const auto segments = create_model_readback_segments(gpu.device, storage, 32, 16, 0);
    ASSERT_EQ(segments.size(), 5u);
    for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_EQ(segments[k].offset, 4 * k);
        EXPECT_EQ(segments[k].buffer.size(), 16u);
        EXPECT_EQ(segments[k].buffer.label(), "D3Q19 model readback");
    }
}

KESTRUM_INSTANTIATE_PRECISIONS(PopulationStorageGpu);

}  // namespace
}  // namespace test
}  // namespace kestrum
