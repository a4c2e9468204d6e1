// The single-grid model's buffers, kernel families and batch-end check on the test device,
// with and without 16-bit shader floats. The model module and every pipeline are made once
// per device for the whole program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/decimal_text.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "lbm/d3q19_flow_gpu.hpp"
#include "lbm/d3q19_model_buffers.hpp"
#include "lbm/d3q19_model_families.hpp"
#include "lbm/d3q19_model_kernels.hpp"
#include "lbm/pop_f32.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// What the tests of one precision have in common: the device, the shader module made on it, and
// the standard pipelines, which are added when a test first asks for them. The module and
// pipelines can be used with this device alone.
struct SharedModel {
    TestGpu gpu;
    gpu::ShaderModule module;
    std::map<bool, StandardPipelines> standard;  // by Mid
};

// Keyed by the test parameter, whether 16-bit shader floats are requested. The function-local
// static keeps the devices open between tests; an entry stays null until a SetUp has succeeded for
// it.
std::map<bool, std::shared_ptr<SharedModel>>& shared_models() {
    static std::map<bool, std::shared_ptr<SharedModel>> models;
    return models;
}

// A small level: mask, link words and first normal words as a level geometry hands them in.
struct Level {
    GridDims dims;
    // One value per cell: 0 is fluid, 1 is solid, and m of 2 or more is a boundary cell whose
    // record is m − 2.
    std::vector<std::uint32_t> mask;
    // Seven words per boundary record, in record order.
    std::vector<std::uint32_t> links;
    // One word per cell, unlike links; the model buffers pick out those of the boundary cells.
    std::vector<std::uint32_t> first_normals;
    std::uint64_t records = 0;
    std::vector<std::uint16_t> codes;
    std::vector<PackedField> fields;
};

// Fills a level with recognisable contents derived from the cell or record number, so that a test
// can tell from a word read back where it came from. The mask must hold one value for each cell of
// dims, since its length is taken as the cell count.
Level level_of(GridDims dims, std::vector<std::uint32_t> mask) {
    Level level;
    level.dims = dims;
    level.mask = std::move(mask);
    for (std::size_t i = 0; i < level.mask.size(); ++i) {
        level.first_normals.push_back(0x01000000u + static_cast<std::uint32_t>(i));
        // The largest mask value fixes the record count: 45 means records 0 to 43, so 44 of them.
        // A mask of 0 and 1 alone leaves the count at 0.
        if (level.mask[i] >= 2) level.records = std::max<std::uint64_t>(level.records, level.mask[i] - 1);
    }
    for (std::uint64_t r = 0; r < level.records; ++r)
        for (std::uint32_t w = 0; w < 7; ++w) level.links.push_back(static_cast<std::uint32_t>(r * 16 + w));
    const std::uint64_t n = level.mask.size();
    level.codes.assign(19 * population_stride(n), 0);
    // The period of 97 is no divisor of a row length used here, so neighbouring rows of codes
    // begin differently.
    for (std::size_t k = 0; k < level.codes.size(); ++k) level.codes[k] = static_cast<std::uint16_t>(k % 97);
    // Both words depend on the cell: cell 5 gets 5 and 16, the pair looked for after the upload.
    for (std::uint64_t i = 0; i < n; ++i)
        level.fields.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i * 3 + 1)});
    return level;
}

// 6 × 4 × 3 with a solid block at x 2..3, y 1..2, z 1 ringed by boundary cells.
Level body_level() {
    const GridDims dims{6, 4, 3};
    std::vector<std::uint32_t> mask(72, 0u);
    // Records are numbered in the order of the cell index, starting at mask value 2. The 48 cells
    // with x from 1 to 4 contain 4 solid ones, which leaves 44 records; the columns x = 0 and x =
    // 5 stay fluid.
    std::uint32_t record = 2;
    for (std::uint32_t z = 0; z < 3; ++z)
        for (std::uint32_t y = 0; y < 4; ++y)
            for (std::uint32_t x = 1; x < 5; ++x) {
                // x runs fastest, then y, then z: the first solid cell (2, 1, 1) has index 2 + 6 ·
                // (1 + 4) = 32.
                const std::uint32_t i = x + 6 * (y + 4 * z);
                const bool solid = x >= 2 && x <= 3 && y >= 1 && y <= 2 && z == 1;
                mask[i] = solid ? 1 : record++;
            }
    return level_of(dims, std::move(mask));
}

// The parameter asks for a device with (true) or without (false) 16-bit shader floats. SetUp
// supplies the shared device and module, and the helpers wrap creation calls in a validation error
// scope, because such errors are reported to the scope and not through the returned object.
class ModelFamiliesGpu : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // A reference into the map, so the assignment at the end of the block fills the entry for
        // later tests. After a skip or a failure it is still null, and the next test tries again.
        auto& slot = shared_models()[GetParam()];
        if (!slot) {
            TestDeviceOptions options;
            options.shader_f16 = GetParam();
            auto opened = open_test_device(options);
            ASSERT_TRUE(opened.has_value()) << opened.error().message;  // the software driver is always there
            // Opening the device can succeed without the requested feature, so the feature is
            // looked up on the device itself. Skipping here also keeps the test body from running
            // with a null shared_.
            if (GetParam() && !opened->device.features().contains(gpu::Feature::ShaderF16))
                GTEST_SKIP() << "the adapter offers no shader-f16";
            auto shared = std::make_shared<SharedModel>();
            shared->gpu = *opened;
            shared->gpu.device.push_error_scope(gpu::ErrorFilter::Validation);
            shared->module = create_model_shader_module(shared->gpu.device);
            const auto error = shared->gpu.device.pop_error_scope();
            ASSERT_FALSE(error.has_value()) << error->message;
            // Stored after the module has passed validation, so a broken module is not handed to
            // later tests.
            slot = shared;
        }
        shared_ = slot;
    }

    const gpu::Device& device() const { return shared_->gpu.device; }
    const gpu::Queue& queue() const { return shared_->gpu.queue; }
    // The size of one population depends on the device, so the expected sizes below are written as
    // multiples of it instead of fixed byte counts.
    std::uint64_t pop_bytes() const { return population_bytes_for_device(device()); }

    // Makes the pipelines of a mode on first use and keeps them in the shared model. The returned
    // reference stays valid when the other mode is added, because a std::map does not move its
    // elements.
    const StandardPipelines& standard(bool mid) {
        auto it = shared_->standard.find(mid);
        if (it != shared_->standard.end()) return it->second;
        device().push_error_scope(gpu::ErrorFilter::Validation);
        StandardPipelines made = create_standard_pipelines(device(), shared_->module, mid);
        const auto error = device().pop_error_scope();
        // EXPECT and not ASSERT, since a fatal assertion can stand only in a function that returns
        // void.
        EXPECT_FALSE(error.has_value()) << error->message;
        return shared_->standard.emplace(mid, made).first->second;
    }

    // Uploads the level with the given run options and expects neither a validation error nor a
    // refusal. Tests that expect a refusal call create_model_buffers directly.
    ModelBuffers buffers_of(const Level& level, bool mid, bool verification, bool mask32, bool one_field) {
        ModelBufferInputs in;
        in.dims = level.dims;
        in.mask = level.mask;
        in.link_words = level.links;
        in.first_normal_words = level.first_normals;
        in.boundary_records = level.records;
        in.population_codes = level.codes;
        in.fields = level.fields;
        in.mid = mid;
        in.verification = verification;
        in.mask32 = mask32;
        in.one_field = one_field;
        device().push_error_scope(gpu::ErrorFilter::Validation);
        auto made = create_model_buffers(device(), queue(), in);
        const auto error = device().pop_error_scope();
        EXPECT_FALSE(error.has_value()) << error->message;
        EXPECT_TRUE(made.has_value()) << made.error();
        return *made;
    }

    std::shared_ptr<SharedModel> shared_;
};

// The expected buffer size: rounded up to whole 4-byte words and at least 16 bytes. So 18 bytes
// become 20, and 1 byte becomes 16.
std::uint64_t padded(std::uint64_t bytes) { return std::max<std::uint64_t>(16, (bytes + 3) / 4 * 4); }

TEST_P(ModelFamiliesGpu, OneCellGridGetsMinimumSizesAndAPackedMask) {
    const Level level = level_of({1, 1, 1}, {0u});
    const ModelBuffers b = buffers_of(level, false, false, false, true);
    const std::uint64_t p = pop_bytes();
    // The 19 rows of populations are split 7, 6 and 6 over three buffers. One cell has a stride of
    // 2, which gives 14, 12 and 12 populations.
    EXPECT_EQ(b.populations.buffers[0].size(), padded(14 * p));
    EXPECT_EQ(b.populations.buffers[1].size(), padded(12 * p));
    EXPECT_EQ(b.populations.buffers[2].size(), padded(12 * p));
    EXPECT_EQ(b.populations.buffers[0].label(), "D3Q19 model populations");
    // Tag, n = 1, boundary bits at 9, block counts at 10, values at 11; cell byte 0; one zero value.
    EXPECT_THAT(read_words(device(), b.mask), ElementsAre(0x4d303800u, 1u, 9u, 10u, 11u, 0u, 0u, 0u, 0u, 0u, 0u, 0u));
    // Eight header words and one word each for cell bytes, boundary bits, block counts and values
    // make 12 words, or 48 bytes.
    EXPECT_EQ(b.mask_bytes, 48u);
    // No boundary cell: one empty normals buffer, and the force buffer of one record.
    EXPECT_EQ(b.normals.size(), 16u);
    EXPECT_EQ(b.force.size(), 16u);
    EXPECT_EQ(b.next_fields, b.fields);  // Fast: one field buffer
    EXPECT_EQ(b.memory_estimate, model_memory_estimate(1, b.boundary_list_length, static_cast<std::uint32_t>(p), true,
                                                       48));
    EXPECT_EQ(b.boundary_list_length, 1u);  // a lone cell lies on every face
}

TEST_P(ModelFamiliesGpu, BuffersHoldTheLevelInTheirForms) {
    const Level level = body_level();
    const std::uint64_t n = 72;
    const ModelBuffers packed = buffers_of(level, true, false, false, false);
    EXPECT_THAT(read_words(device(), packed.mask), ElementsAreArray(pack_model_mask(level.mask)));
    // Mid without one-field mode needs two field buffers, one to read and one to write.
    EXPECT_NE(packed.next_fields, packed.fields);
    EXPECT_EQ(packed.next_fields.label(), "D3Q19 model next fields");
    EXPECT_EQ(packed.fields.label(), "D3Q19 model fields");
    const std::vector<std::uint32_t> field_words = read_words(device(), packed.next_fields);
    ASSERT_EQ(field_words.size(), 2 * n);
    EXPECT_EQ(field_words[2 * 5], 5u);
    EXPECT_EQ(field_words[2 * 5 + 1], 16u);
    // Both field buffers start with the same contents, so the one read first holds the initial
    // fields whichever parity the run begins with.
    EXPECT_EQ(read_words(device(), packed.fields), field_words);

    // Normals: record m − 2 holds the first normal word of the cell with mask value m.
    const std::vector<std::uint32_t> normals = read_words(device(), packed.normals);
    ASSERT_EQ(normals.size(), level.records);
    for (std::size_t i = 0; i < n; ++i) {
        if (level.mask[i] >= 2) {
            EXPECT_EQ(normals[level.mask[i] - 2], 0x01000000u + i);
        }
    }
    EXPECT_THAT(read_words(device(), packed.links), ElementsAreArray(level.links));
    // Outside a verification run forces are kept per boundary record, not per cell: 44 records of
    // 16 bytes, 704 bytes in total.
    EXPECT_EQ(packed.force.size(), 16 * level.records);
    EXPECT_EQ(packed.cell_classes.size(), 16u);
    // One extra word stands beside the list entries, so the buffer is one word longer than the
    // list.
    EXPECT_EQ(packed.boundary_list.size(), 4 * (packed.boundary_list_length + 1));
    EXPECT_EQ(packed.collided.size(), 80 * packed.boundary_list_length);
    EXPECT_EQ(packed.incoming_moments.size(), 16 * packed.boundary_list_length);
    EXPECT_EQ(packed.mid_base_wheels.size(), 272u);
    EXPECT_EQ(packed.wheels.size(), 32u);
    EXPECT_EQ(packed.config.usage(), gpu::BufferUsage::UNIFORM | gpu::BufferUsage::COPY_DST);
    // Without verification the readback segments shrink to the minimum size, as no full copy of
    // the state is wanted.
    for (const gpu::ReadbackSegment& segment : packed.readback) EXPECT_EQ(segment.buffer.size(), 16u);

    const ModelBuffers wide = buffers_of(level, true, false, true, false);
    EXPECT_THAT(read_words(device(), wide.mask), ElementsAreArray(level.mask));
    // This packed mask (76 words) is larger than 4·n bytes, so it takes nothing off.
    EXPECT_EQ(packed.mask_bytes, 4u * (8 + 18 + 2 * 3 + 44));
    EXPECT_EQ(packed.memory_estimate, wide.memory_estimate);

    // An all-fluid 4 × 4 × 4 grid: 56 cells outside the bulk 2 × 2 × 2 core, one field buffer,
    // and a packed mask of 8 + 16 + 2·2 + 1 words, 140 bytes fewer than 4·n.
    const Level fluid = level_of({4, 4, 4}, std::vector<std::uint32_t>(64, 0u));
    const ModelBuffers fluid_packed = buffers_of(fluid, false, false, false, true);
    const ModelBuffers fluid_wide = buffers_of(fluid, false, false, true, true);
    EXPECT_EQ(fluid_wide.boundary_list_length, 56u);
    // The 96 bytes per listed cell match the 80 of collided plus the 16 of incoming_moments. The
    // last term takes off the second field buffer, 8 bytes a cell. With 2-byte populations the sum
    // is 2816 + 5376 + 2432 − 512 = 10112.
    EXPECT_EQ(fluid_wide.memory_estimate, 44u * 64 + 96u * 56 + 19u * pop_bytes() * 64 - 8u * 64);
    EXPECT_EQ(fluid_packed.mask_bytes, 4u * 29);
    EXPECT_EQ(fluid_wide.memory_estimate - fluid_packed.memory_estimate, 4u * 64 - 4u * 29);
}

TEST_P(ModelFamiliesGpu, VerificationRunKeepsPerCellForceAndFullReadback) {
    const Level level = body_level();
    const std::uint64_t n = 72;
    const ModelBuffers b = buffers_of(level, false, true, true, false);
    // The force buffer now covers the 72 cells, fluid ones included, and so does cell_classes; a
    // normal run keeps the first per record and the second at its minimum.
    EXPECT_EQ(b.force.size(), 16 * n);
    EXPECT_EQ(b.cell_classes.size(), 4 * n);
    // Verification takes a second field buffer even in Fast mode, here with one_field off.
    EXPECT_NE(b.next_fields, b.fields);
    ASSERT_EQ(b.readback.size(), 5u);
    const std::uint64_t sizes[] = {b.populations.buffers[0].size(), b.populations.buffers[1].size(),
                                   b.populations.buffers[2].size(), b.fields.size(), b.force.size()};
    // The segments must follow one another without gaps, in the order of sizes, so each offset is
    // the sum of the sizes before it.
    std::uint64_t offset = 0;
    for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_EQ(b.readback[k].offset, offset);
        EXPECT_EQ(b.readback[k].buffer.size(), sizes[k]);
        offset += sizes[k];
    }
    EXPECT_EQ(sizes[0], padded(7 * pop_bytes() * n));
    EXPECT_EQ(sizes[3], 8 * n);
}

TEST_P(ModelFamiliesGpu, BoundaryListBeyondTheBufferLimitIsRefused) {
    // Every cell of an all-solid grid is in the boundary list: 80 bytes each.
    const gpu::Limits limits = device().limits();
    // A storage buffer has to respect both limits, so the smaller one decides.
    const std::uint64_t limit = std::min(limits.max_storage_buffer_binding_size, limits.max_buffer_size);
    // The integer division rounds down, and the extra 64 cells push 80 · n past the limit. For a
    // limit of 134217728 bytes, n is 1677721 + 64 = 1677785 and the buffer would need 134222800
    // bytes.
    const std::uint64_t n = limit / 80 + 64;
    if (n > 8'000'000) GTEST_SKIP() << "the device's buffer limit needs too large a grid for a test";
    const GridDims dims{static_cast<std::uint32_t>(n), 1, 1};
    // Filled by hand, as level_of would add contents that a refused level has no use for. Without
    // a mask value of 2 or more there are no records, so links stay empty.
    Level level;
    level.dims = dims;
    level.mask.assign(n, 1u);
    level.first_normals.assign(n, 0u);
    level.codes.assign(19 * population_stride(n), 0);
    level.fields.assign(n, PackedField{});
    ModelBufferInputs in;
    in.dims = dims;
    in.mask = level.mask;
    in.first_normal_words = level.first_normals;
    in.population_codes = level.codes;
    in.fields = level.fields;
    in.one_field = true;
    const auto made = create_model_buffers(device(), queue(), in);
    ASSERT_FALSE(made.has_value());
    // Sizes are given in units of 1e9 bytes with two decimals, so need and limit may print alike
    // when they are this close.
    EXPECT_EQ(made.error(), fmt::format("Fast/Mid model: the boundary-cell buffer would need {} GB, more than the "
                                        "GPU limit of {} GB per buffer; use a larger cell size or more refinement "
                                        "levels",
                                        fixed_decimals(80.0 * static_cast<double>(n) / 1e9, 2),
                                        fixed_decimals(static_cast<double>(limit) / 1e9, 2)));
}

TEST_P(ModelFamiliesGpu, GhostAndNoEddyBuffers) {
    const gpu::Buffer ghost = create_ghost_populations(device(), {6, 4, 3});
    // The ghost cells form a shell one cell thick around the grid: 8 · 6 · 5 − 72 = 168 cells with
    // 19 populations each.
    EXPECT_EQ(ghost.size(), 19 * pop_bytes() * (8 * 6 * 5 - 72));
    EXPECT_EQ(ghost.label(), "D3Q19 ghost populations");
    const gpu::Buffer eddy = create_no_eddy_buffer(device(), queue());
    EXPECT_EQ(eddy.size(), 16u);
    EXPECT_EQ(eddy.label(), "Mid no eddy");
}

TEST_P(ModelFamiliesGpu, StandardFamilyBindsWithoutValidationErrors) {
    const Level level = body_level();
    const gpu::Buffer eddy = create_no_eddy_buffer(device(), queue());
    const gpu::Buffer ghost = create_ghost_populations(device(), level.dims);
    struct Run {
        bool mid, verification, one_field;
        const char* collide;
        const char* boundary;
    };
    const Run runs[] = {
        {false, true, false, "model_fast_collide", "model_fast_boundary"},
        {false, false, true, "model_fast_collide", "model_fast_boundary"},
        {true, true, false, "model_mid_collide", "model_mid_boundary"},
        {true, false, false, "model_mid_collide", "model_mid_boundary"},
        {true, false, true, "model_mid_collide", "model_mid_boundary"},
    };
    // Five combinations of mode, verification and field count share two pipeline sets, so a bind
    // group must fit the same layout whatever sizes and field buffers a run has. The scatter
    // pipeline carries the Fast label in both modes.
    for (const Run& run : runs) {
        SCOPED_TRACE(run.collide + std::string(run.verification ? " verification" : "") +
                     (run.one_field ? " one field" : ""));
        const StandardPipelines& pipelines = standard(run.mid);
        EXPECT_EQ(pipelines.collide.label(), run.collide);
        EXPECT_EQ(pipelines.boundary.label(), run.boundary);
        EXPECT_EQ(pipelines.scatter.label(), "model_fast_scatter");
        const ModelBuffers b = buffers_of(level, run.mid, run.verification, run.verification, run.one_field);
        const ModelBufferSet set = model_buffer_set(b, eddy, ghost);
        // A buffer that does not suit its binding is reported as a validation error, so the scope
        // encloses just the creation of the groups.
        device().push_error_scope(gpu::ErrorFilter::Validation);
        const StandardGroups groups = create_standard_groups(device(), pipelines, run.mid, set);
        const auto error = device().pop_error_scope();
        EXPECT_FALSE(error.has_value()) << error->message;
        for (const auto* pair : {&groups.collide, &groups.boundary, &groups.scatter})
            for (const gpu::BindGroup& group : *pair) EXPECT_TRUE(static_cast<bool>(group));
    }
}

// Returns the buffer at a binding number, or nothing if the pass has no such entry, which lets a
// test state that a binding is absent.
std::optional<gpu::Buffer> bound_at(const std::vector<ModelBindingEntry>& entries, std::uint32_t binding) {
    for (const ModelBindingEntry& entry : entries)
        if (entry.binding == binding) return entry.buffer;
    return std::nullopt;
}

TEST_P(ModelFamiliesGpu, FieldRolesFollowTheParity) {
    const Level level = body_level();
    const gpu::Buffer eddy = create_no_eddy_buffer(device(), queue());
    const gpu::Buffer ghost = create_ghost_populations(device(), level.dims);
    const ModelBuffers two = buffers_of(level, true, false, false, false);
    const ModelBufferSet set = model_buffer_set(two, eddy, ghost);
    for (std::uint32_t parity : {0u, 1u}) {
        // Parity 0 reads fields and writes next_fields, and parity 1 the reverse, so a step reads
        // what the step before it wrote. Swapping the roles in one pass alone would mix fields of
        // two steps.
        const gpu::Buffer written = parity == 0 ? two.next_fields : two.fields;
        const gpu::Buffer read = parity == 0 ? two.fields : two.next_fields;
        EXPECT_EQ(bound_at(standard_pass_entries(StandardPass::Scatter, true, set, parity), 3), written);
        // The batch check binds the buffer written by a step of this parity, so it looks at the
        // newest fields.
        EXPECT_EQ(bound_at(batch_check_entries(set, parity), 3), written);
        const auto collide = standard_pass_entries(StandardPass::Collide, true, set, parity);
        EXPECT_EQ(bound_at(collide, 3), read);
        EXPECT_EQ(bound_at(collide, 13), written);
        EXPECT_EQ(bound_at(collide, 18), eddy);
    }
    // Mid boundary groups read the eddy input and no skip buffer; Fast ones the reverse.
    const auto mid_boundary = standard_pass_entries(StandardPass::Boundary, true, set, 0);
    EXPECT_EQ(bound_at(mid_boundary, 18), eddy);
    EXPECT_FALSE(bound_at(mid_boundary, 11).has_value());
    const auto fast_boundary = standard_pass_entries(StandardPass::Boundary, false, set, 0);
    EXPECT_EQ(bound_at(fast_boundary, 11), two.no_skip);
    EXPECT_FALSE(bound_at(fast_boundary, 18).has_value());

    // One-field mode: the same buffer at 3 and 13 in both parities.
    const ModelBuffers one = buffers_of(level, true, false, false, true);
    const ModelBufferSet one_set = model_buffer_set(one, eddy, ghost);
    for (std::uint32_t parity : {0u, 1u}) {
        const auto collide = standard_pass_entries(StandardPass::Collide, true, one_set, parity);
        EXPECT_EQ(bound_at(collide, 3), one.fields);
        EXPECT_EQ(bound_at(collide, 13), one.fields);
    }
}

TEST_P(ModelFamiliesGpu, BatchCheckBuildsWithLinkCellsOutsideTheWindow) {
    const Level level = body_level();
    const gpu::Buffer eddy = create_no_eddy_buffer(device(), queue());
    const gpu::Buffer ghost = create_ghost_populations(device(), level.dims);
    const ModelBuffers b = buffers_of(level, false, false, false, true);
    const ModelBufferSet set = model_buffer_set(b, eddy, ghost);
    // Both corners belong to the box: x 1 to 2, y 0 to 3 and z 0 to 2, which is 24 cells.
    const CellBox window{{1, 0, 0}, {2, 3, 2}};
    auto check = create_batch_check(device(), queue(), shared_->module, level.dims, level.mask, window, false, set);
    ASSERT_TRUE(check.has_value()) << check.error();
    EXPECT_EQ(check->check.label(), "batch_check");
    EXPECT_EQ(check->gather.label(), "impulse_gather");
    EXPECT_EQ(check->shape.partial_bytes, 32u);  // s = 72: two workgroups
    EXPECT_EQ(check->partials.size(), 32u);
    EXPECT_EQ(check->partials_readback.size(), 32u);
    // Boundary cells have x 1..4; the window takes x 1..2, leaving x = 4 and the ring at x = 3.
    std::vector<std::uint32_t> expected;
    // i % 6 is x, so this takes the boundary cells at x = 3 and 4. Of those 24 cells 2 are solid,
    // leaving 22 entries: 88 bytes of cell indices and 352 bytes of impulses.
    for (std::uint32_t i = 0; i < 72; ++i)
        if (level.mask[i] >= 2 && i % 6 >= 3) expected.push_back(i);
    EXPECT_EQ(check->link_cell_count, expected.size());
    EXPECT_EQ(check->link_cells.size(), 4 * expected.size());
    EXPECT_EQ(check->link_impulse.size(), 16 * expected.size());
    EXPECT_EQ(check->impulse_readback.size(), 16 * expected.size());

    // No boundary cell: the single 0xFFFFFFFF entry and one impulse row.
    const Level empty = level_of({4, 4, 4}, std::vector<std::uint32_t>(64, 0u));
    const ModelBuffers eb = buffers_of(empty, false, false, false, true);
    // The ghost buffer made for the 6 × 4 × 3 grid is reused here. Its 168 cells cover the 6 · 6 ·
    // 6 − 64 = 152 that this grid needs.
    auto empty_check = create_batch_check(device(), queue(), shared_->module, empty.dims, empty.mask, std::nullopt, false,
                                          model_buffer_set(eb, eddy, ghost));
    ASSERT_TRUE(empty_check.has_value()) << empty_check.error();
    // The count stays 0 although the buffer has a filler entry, so a reader has to go by the count
    // and not by the buffer size.
    EXPECT_EQ(empty_check->link_cell_count, 0u);
    EXPECT_EQ(empty_check->link_cells.size(), 16u);
    EXPECT_EQ(empty_check->link_impulse.size(), 16u);
    EXPECT_EQ(eb.normals.size(), 16u);
}

// Inputs of the list families for a level and a run.
FamilyInputs family_inputs(const Level& level, bool one_field) {
    // The window, closed_tunnel and moving_parts keep their defaults here; a test that needs them
    // sets them afterwards.
    FamilyInputs in;
    in.dims = level.dims;
    in.mask = level.mask;
    in.boundary_records = level.records;
    in.one_field = one_field;
    return in;
}

struct KernelRun {
    bool mid, verification, one_field, moving;
    const char* name;
};

TEST_P(ModelFamiliesGpu, EveryFamilyBuildsWithoutValidationErrors) {
    const Level level = body_level();
    const gpu::Buffer eddy = create_no_eddy_buffer(device(), queue());
    const gpu::Buffer ghost = create_ghost_populations(device(), level.dims);
    const KernelRun runs[] = {
        {false, true, false, false, "Fast verification"}, {false, false, true, false, "Fast"},
        {false, false, true, true, "Fast, moving parts"}, {true, true, false, false, "Mid verification"},
        {true, false, false, false, "Mid"},               {true, false, true, false, "Mid one field"},
        {true, false, false, true, "Mid, moving parts"},
    };
    for (const KernelRun& run : runs) {
        SCOPED_TRACE(run.name);
        const ModelBuffers b = buffers_of(level, run.mid, run.verification, run.verification, run.one_field);
        FamilyInputs in = family_inputs(level, run.one_field);
        in.moving_parts = run.moving;
        // As the model builder does: only a verification run brings the standard pipelines.
        std::optional<StandardPipelines> standard_pipelines;
        if (run.verification) standard_pipelines = standard(run.mid);
        device().push_error_scope(gpu::ErrorFilter::Validation);
        // The error scope catches invalid pipelines and bind groups, while the returned error
        // covers a refusal, so both are looked at before the families are used.
        auto made = create_model_kernel_set(device(), queue(), shared_->module, standard_pipelines, in,
                                            model_buffer_set(b, eddy, ghost), run.mid, run.verification, false);
        const auto error = device().pop_error_scope();
        EXPECT_FALSE(error.has_value()) << error->message;
        ASSERT_TRUE(made.has_value()) << made.error();
        // A run holds exactly the family it steps with.
        EXPECT_EQ(made->standard.has_value(), run.verification);
        if (made->standard) {
            EXPECT_EQ(made->standard->pipelines.collide.label(), run.mid ? "model_mid_collide" : "model_fast_collide");
            for (const auto* pair : {&made->standard->groups.collide, &made->standard->groups.boundary,
                                     &made->standard->groups.scatter})
                for (const gpu::BindGroup& group : *pair) EXPECT_TRUE(static_cast<bool>(group));
        }
        EXPECT_EQ(made->ghost.pipeline.label(), "ghost_init");
        EXPECT_EQ(made->ghost.ghost_cells, 8u * 6 * 5 - 72);
        // Fast runs step with the lean family, Mid runs with the base family, and verification
        // runs of either mode with the standard one. The batch check goes with the first two.
        EXPECT_EQ(made->lean.has_value(), !run.mid && !run.verification);
        EXPECT_EQ(made->base.has_value(), run.mid && !run.verification);
        EXPECT_EQ(made->check.has_value(), !run.verification);
        if (made->lean) {
            EXPECT_EQ(made->lean->bulk.label(), "lean_bulk");
            EXPECT_EQ(made->lean->rest.label(), "lean_rest");
            EXPECT_EQ(made->lean->snap.label(), "lean_snap");
            EXPECT_EQ(made->lean->posts.size(), 76 * level.records);
            EXPECT_EQ(made->lean->moving.size(), 4u * kWallVelocityTableWords);
            // Without a window: the count, then four words a linked cell.
            EXPECT_EQ(made->lean->rest_list.size(), std::max<std::uint64_t>(16, 4 * (1 + 4 * made->lean->rest_count)));
        }
        if (made->base) {
            EXPECT_EQ(made->base->wall.label(), "mid_base_wall");
            EXPECT_EQ(made->base->prev.has_value(), run.one_field);
            EXPECT_EQ(made->base->wall_count, level.records);
            // The 44 records give 216 · 18 + 108 · 44 = 3888 + 4752 = 8640 bytes.
            EXPECT_EQ(made->base->posts.size(), 216u * 6 * 3 + 108 * level.records);
            // The prev pipeline exists in one-field mode alone. Its dispatch covers 4 · 3 + 44 =
            // 56 entries.
            if (run.one_field) {
                EXPECT_EQ(made->base->prev->label(), "mid_base_prev");
                EXPECT_EQ(made->base->prev_dispatch, 4u * 3 + level.records);
            }
        }
    }
}

TEST_P(ModelFamiliesGpu, MidBaseListsFollowTheTunnelAndTheWindow) {
    const Level level = body_level();
    const gpu::Buffer eddy = create_no_eddy_buffer(device(), queue());
    const gpu::Buffer ghost = create_ghost_populations(device(), level.dims);
    const ModelBuffers b = buffers_of(level, true, false, false, false);
    FamilyInputs in = family_inputs(level, false);
    in.closed_tunnel = true;
    // The same box as in the batch check test; it holds 24 cells, of which 22 are boundary cells
    // and 2 are solid.
    in.window = CellBox{{1, 0, 0}, {2, 3, 2}};
    device().push_error_scope(gpu::ErrorFilter::Validation);
    const MidBaseFamily closed =
        create_mid_base_family(device(), queue(), shared_->module, in, model_buffer_set(b, eddy, ghost), false);
    const auto error = device().pop_error_scope();
    EXPECT_FALSE(error.has_value()) << error->message;
    EXPECT_EQ(closed.border_count, 4u * 3);  // the inlet face x = 0 alone
    // Boundary cells outside the window (x = 3 ring and x = 4), then all 24 window cells.
    const std::uint32_t outside = static_cast<std::uint32_t>(level.records) - 22;
    EXPECT_EQ(closed.window_start, outside + 1);
    EXPECT_EQ(closed.wall_count, outside + 24);
}

// A TEST_P runs only once its suite has been instantiated; this line supplies the precision
// parameters for the tests above.
KESTRUM_INSTANTIATE_PRECISIONS(ModelFamiliesGpu);

}  // namespace
}  // namespace kestrum::test
