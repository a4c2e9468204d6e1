/*
 * Checks which buffer ends up at which binding number when model passes are set up, first without
 * a device and then by running two small kernels. The device-free tests compare entry lists with
 * the binding constants and use distinct fake handles, so a swapped buffer shows. The rule behind
 * most checks is the parity: for a pass of parity p, field buffer p is the read side and 1 - p the
 * written side. The GPU fixture fills the inputs with known numbers, runs the bind groups for
 * parity 0 and then parity 1, and reads the field buffers back.
 */
#include "lbm/model_bind_groups.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <vector>

#include "population_gpu_fixture.hpp"

namespace kestrum::test {
namespace {

// Keeps the order of the entries, so a test that cares about order compares the result directly
// and one that does not passes both sides through sorted().
std::vector<std::uint32_t> bindings_of(const std::vector<ModelBindingEntry>& entries) {
    std::vector<std::uint32_t> numbers;
    for (const auto& e : entries) numbers.push_back(e.binding);
    return numbers;
}

std::vector<std::uint32_t> sorted(std::vector<std::uint32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

template <std::size_t N>
std::vector<std::uint32_t> sorted(const std::array<std::uint32_t, N>& a) {
    return sorted(std::vector<std::uint32_t>(a.begin(), a.end()));
}

TEST(ModelBindingTable, NumbersAreUniqueAndSkipTheUnusedOnes) {
    std::set<std::uint32_t> numbers;
    std::set<std::string_view> names;
    for (const auto& slot : kModelBindingTable) {
        // insert().second is false when the value was already in the set, so the insertion doubles
        // as the duplicate check.
        EXPECT_TRUE(numbers.insert(slot.binding).second) << slot.binding;
        EXPECT_TRUE(names.insert(slot.name).second) << slot.name;
        EXPECT_LT(slot.binding, ModelBinding::count);
    }
    for (std::uint32_t unused : {27u, 30u, 31u, 33u}) EXPECT_FALSE(numbers.contains(unused)) << unused;
    EXPECT_EQ(numbers.size(), 31u);
}

TEST(ModelBindingTable, PassListsUseOnlyTableBindingsOnce) {
    std::set<std::uint32_t> table;
    for (const auto& slot : kModelBindingTable) table.insert(slot.binding);
    const std::vector<std::vector<std::uint32_t>> lists{
        sorted(kFastCollideBindings),  sorted(kMidCollideBindings),    sorted(kFastBoundaryBindings),
        sorted(kMidBoundaryBindings),  sorted(kFastScatterBindings),
        sorted(kGhostInitBindings),    sorted(kLeanBulkBindings),      sorted(kLeanRestBindings),
        sorted(kLeanSnapBindings),     sorted(kMidBaseBindings),       sorted(kMidBaseWallBindings),
        sorted(kBatchCheckBindings),   sorted(kImpulseGatherBindings)};
    for (const auto& list : lists) {
        // adjacent_find sees equal values only when they are neighbours, so this relies on the
        // lists having gone through sorted(): {3, 9, 3} would slip through, {3, 3, 9} does not.
        EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end());
        for (std::uint32_t b : list) EXPECT_TRUE(table.contains(b)) << b;
    }
}

// Distinct placeholder handles let the entry lists be checked without a device.
struct FakeBuffers {
    // Holds on to the tokens for the life of the object, so an address is not reused and two
    // buffers from make() stay distinguishable.
    std::vector<std::shared_ptr<char>> keep;
    gpu::Buffer make() {
        keep.push_back(std::make_shared<char>());
        const auto& token = keep.back();
        // The aliasing constructor shares ownership of the char but stores its address under the
        // BufferImpl type. No BufferImpl exists behind that pointer, so these handles may be
        // copied and compared but not passed to a device.
        return gpu::Buffer(std::shared_ptr<gpu::detail::BufferImpl>(
            token, reinterpret_cast<gpu::detail::BufferImpl*>(token.get())));
    }
};

LeanBindingInputs fake_lean_inputs(FakeBuffers& fake) {
    LeanBindingInputs in;
    // Each input gets its own handle, so an entry list that mixes up two inputs cannot compare
    // equal by accident.
    for (auto& b : in.populations) b = fake.make();
    in.config = fake.make();
    in.mask = fake.make();
    in.impulse = fake.make();
    in.skip = fake.make();
    in.field_buffers = {fake.make(), fake.make()};
    in.links = fake.make();
    in.lean_posts = fake.make();
    in.lean_moving = fake.make();
    in.lean_bulk_bits = fake.make();
    return in;
}

// Returns the first entry with that number. A missing binding records a non-fatal failure that
// names the number and yields an empty buffer, so the rest of the test still runs.
gpu::Buffer buffer_at(const std::vector<ModelBindingEntry>& entries, std::uint32_t binding) {
    for (const auto& e : entries)
        if (e.binding == binding) return e.buffer;
    ADD_FAILURE() << "binding " << binding << " missing";
    return {};
}

TEST(LeanBindings, ParityZeroReadsFieldBufferZeroAndParityOneTheOther) {
    FakeBuffers fake;
    const LeanBindingInputs in = fake_lean_inputs(fake);
    // Without a rest list the function builds the bulk set; passing a buffer as the third
    // argument, as further down, selects the rest set and binds that buffer as lean_rest_list.
    const auto even = lean_binding_entries(in, 0, std::nullopt);
    const auto odd = lean_binding_entries(in, 1, std::nullopt);
    EXPECT_EQ(sorted(bindings_of(even)), sorted(kLeanBulkBindings));
    EXPECT_TRUE(buffer_at(even, ModelBinding::fields) == in.field_buffers[0]);
    EXPECT_TRUE(buffer_at(even, ModelBinding::fields_out) == in.field_buffers[1]);
    EXPECT_TRUE(buffer_at(odd, ModelBinding::fields) == in.field_buffers[1]);
    EXPECT_TRUE(buffer_at(odd, ModelBinding::fields_out) == in.field_buffers[0]);
    EXPECT_TRUE(buffer_at(even, ModelBinding::lean_bulk_bits) == in.lean_bulk_bits);

    const gpu::Buffer list = fake.make();
    const auto rest = lean_binding_entries(in, 1, list);
    EXPECT_EQ(sorted(bindings_of(rest)), sorted(kLeanRestBindings));
    EXPECT_TRUE(buffer_at(rest, ModelBinding::lean_rest_list) == list);
    // The parity rule holds for the rest set too: parity 1 writes field buffer 0.
    EXPECT_TRUE(buffer_at(rest, ModelBinding::fields_out) == in.field_buffers[0]);
}

TEST(ModelPassEntries, FieldRolesFollowTheParity) {
    FakeBuffers fake;
    ModelBufferSet set;
    // These handles differ from the two field buffers made next, so an entry that took its field
    // buffer from by_binding instead of field_buffers would fail the parity checks.
    for (auto& b : set.by_binding) b = fake.make();
    set.field_buffers = {fake.make(), fake.make()};
    for (std::uint32_t parity : {0u, 1u}) {
        const auto entries = model_pass_entries(kMidCollideBindings, set, parity);
        // Compared unsorted: the entries must come out in the order of the pass list.
        EXPECT_EQ(bindings_of(entries),
                  std::vector<std::uint32_t>(kMidCollideBindings.begin(), kMidCollideBindings.end()));
        EXPECT_TRUE(buffer_at(entries, ModelBinding::fields) == set.field_buffers[parity]);
        EXPECT_TRUE(buffer_at(entries, ModelBinding::fields_out) == set.field_buffers[1 - parity]);
        EXPECT_TRUE(buffer_at(entries, ModelBinding::cell_class) == set.by_binding[ModelBinding::cell_class]);
    }
    // A pass that binds only the write side gets the buffer of that role.
    const std::array<std::uint32_t, 1> write_only{ModelBinding::fields_out};
    // At parity 1 the written side is 1 - 1 = 0. The role follows the binding number, not the
    // position in the list, so it holds for a list of one.
    EXPECT_TRUE(model_pass_entries(write_only, set, 1)[0].buffer == set.field_buffers[0]);
    // The scatter and the batch check bind the written side at 3.
    for (std::uint32_t parity : {0u, 1u}) {
        // With FieldsAt3::Written the `fields` number carries buffer 1 - parity: buffer 1 at
        // parity 0 and buffer 0 at parity 1, the reverse of the default checked above.
        const auto scatter = model_pass_entries(kFastScatterBindings, set, parity, FieldsAt3::Written);
        EXPECT_TRUE(buffer_at(scatter, ModelBinding::fields) == set.field_buffers[1 - parity]);
    }
}

// Two Fast lean entry points of one module, written as the model's kernels are: each
// reaches exactly the bindings its bind groups carry.
constexpr std::string_view kLeanKernels = R"(enable f16;

struct FlowConfig {
    cells: u32,
    parity: u32,
    spare: vec2<u32>,
    values: vec4<f32>,
}

struct LeanMoving {
    v: array<vec4<f32>, 33>,
}

@group(0) @binding(2) var<storage, read_write> populations: array<f16>;
@group(0) @binding(16) var<storage, read_write> populations_b: array<f16>;
@group(0) @binding(17) var<storage, read_write> populations_c: array<f16>;
@group(0) @binding(3) var<storage, read_write> fields: array<vec2<u32>>;
@group(0) @binding(4) var<uniform> flow: FlowConfig;
@group(0) @binding(6) var<storage, read> model_mask: array<u32>;
@group(0) @binding(7) var<storage, read> model_links: array<u32>;
@group(0) @binding(9) var<storage, read_write> model_impulse: array<vec4<f32>>;
@group(0) @binding(11) var<storage, read> amr_skip: array<u32>;
@group(0) @binding(13) var<storage, read_write> fields_out: array<vec2<u32>>;
@group(0) @binding(19) var<storage, read> lean_rest_list: array<u32>;
@group(0) @binding(23) var<storage, read> lean_bulk_bits: array<u32>;
@group(0) @binding(29) var<storage, read_write> lean_post: array<f32>;
@group(0) @binding(34) var<uniform> lean_moving: LeanMoving;

fn population_sum(c: u32) -> f32 {
    return f32(populations[c]) + f32(populations_b[c]) + f32(populations_c[c]);
}

@compute @workgroup_size(64)
fn lean_bulk(@builtin(global_invocation_id) id: vec3<u32>) {
    let c = id.x;
    if (c >= flow.cells) {
        return;
    }
    populations[c] = f16(population_sum(c) + 1.0);
    model_impulse[c] = vec4<f32>(f32(model_mask[c] + amr_skip[0] + lean_bulk_bits[0]), 0.0, 0.0, 0.0);
    fields_out[c] = fields[c] + vec2<u32>(1u, 0u);
}

@compute @workgroup_size(64)
fn lean_rest(@builtin(global_invocation_id) id: vec3<u32>) {
    let k = id.x;
    if (k >= lean_rest_list[0]) {
        return;
    }
    let c = lean_rest_list[k + 1u];
    lean_post[k] = population_sum(c) + lean_moving.v[0].x;
    model_impulse[c] = vec4<f32>(f32(model_mask[c] + amr_skip[0] + model_links[c]), 0.0, 0.0, 0.0);
    fields_out[c] = vec2<u32>(900u + c, flow.cells);
}
)";

class LeanBindingsGpu : public PopulationGpuTest {
protected:
    // Six cells fit in one workgroup of 64, the size both kernels declare; the invocations beyond
    // the cells or the list return early.
    static constexpr std::uint32_t kCells = 6;

    void SetUp() override {
        PopulationGpuTest::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function alone, so it has to
        // be tested here before any buffer is created.
        if (IsSkipped() || HasFatalFailure()) return;
        // 28 words, enough for the largest array the kernels index per cell: model_impulse takes
        // four words for each of the 6 cells, which is 24.
        const std::vector<std::uint32_t> zeros(kCells * 4 + 4, 0);
        const std::vector<float> moving(33 * 4, 0.5f);
        // Eight words match the 32 bytes of FlowConfig: cells, parity, two spare words and one
        // vec4. The kernels read the cell count from the first word.
        const std::vector<std::uint32_t> config{kCells, 0, 0, 0, 0, 0, 0, 0};
        const std::span<const std::uint32_t> z(zeros);
        for (auto& b : in.populations) b = buffer_with(z);
        in.config = buffer_with(std::span<const std::uint32_t>(config), gpu::BufferUsage::UNIFORM);
        in.mask = buffer_with(z);
        in.impulse = buffer_with(z);
        in.skip = buffer_with(z);
        in.links = buffer_with(z);
        in.lean_posts = buffer_with(z);
        in.lean_moving = buffer_with(std::span<const float>(moving), gpu::BufferUsage::UNIFORM);
        in.lean_bulk_bits = buffer_with(z);
        for (std::uint32_t f = 0; f < 2; ++f) {
            std::vector<std::uint32_t> words;
            // Two words per cell, the first telling buffer and cell apart: cell 3 holds (103, 0)
            // in buffer 0 and (203, 1) in buffer 1.
            for (std::uint32_t c = 0; c < kCells; ++c) words.insert(words.end(), {100 * (f + 1) + c, f});
            in.field_buffers[f] = buffer_with(std::span<const std::uint32_t>(words));
        }
    }

    std::vector<std::uint32_t> field_words(std::uint32_t f) { return read_as<std::uint32_t>(in.field_buffers[f]); }

    LeanBindingInputs in;
};

TEST_P(LeanBindingsGpu, BulkPairSwapsTheFieldBuffers) {
    // Opened before the pipeline is built and popped after both runs, so a validation error in the
    // pipeline, the bind groups or the dispatches ends up in this one scope.
    gpu.device.push_error_scope(gpu::ErrorFilter::Validation);
    const gpu::ComputePipeline pipeline = population_pipeline(kLeanKernels, "lean_bulk");
    const auto pair = rebuild_model_bindings(gpu.device, in, pipeline, std::nullopt);
    run(pipeline, pair[0], 1);  // parity 0: buffer 1 = buffer 0 + 1
    run(pipeline, pair[1], 1);  // parity 1: buffer 0 = buffer 1 + 1
    const auto error = gpu.device.pop_error_scope();
    ASSERT_FALSE(error) << error->message;

    const auto f0 = field_words(0);
    const auto f1 = field_words(1);
    for (std::uint32_t c = 0; c < kCells; ++c) {
        // Cell 3 goes from 103 in buffer 0 to 104 in buffer 1, and the second run brings 105 back
        // to buffer 0. The second word of buffer 1 changes from 1 to 0, which shows that the pair
        // was taken from buffer 0.
        EXPECT_EQ(f1[2 * c], 100 + c + 1) << c;
        EXPECT_EQ(f1[2 * c + 1], 0u) << c;
        EXPECT_EQ(f0[2 * c], 100 + c + 2) << c;
    }
}

TEST_P(LeanBindingsGpu, RestPairWritesOnlyTheOtherFieldBuffer) {
    const std::vector<std::uint32_t> list{2, 1, 4};  // count, then cells
    const gpu::Buffer rest_list = buffer_with(std::span<const std::uint32_t>(list));
    gpu.device.push_error_scope(gpu::ErrorFilter::Validation);
    const gpu::ComputePipeline pipeline = population_pipeline(kLeanKernels, "lean_rest");
    // pair[0] and pair[1] are the bind groups for parity 0 and 1; both carry the same rest list.
    const auto pair = rebuild_model_bindings(gpu.device, in, pipeline, rest_list);
    run(pipeline, pair[0], 1);
    auto error = gpu.device.pop_error_scope();
    ASSERT_FALSE(error) << error->message;

    auto f0 = field_words(0);
    auto f1 = field_words(1);
    for (std::uint32_t c = 0; c < kCells; ++c) {
        const bool listed = c == 1 || c == 4;
        EXPECT_EQ(f0[2 * c], 100 + c) << "parity 0 must not write field buffer 0";
        // The two listed cells get 901 and 904, while the others keep their starting values, such
        // as 200 for cell 0.
        EXPECT_EQ(f1[2 * c], listed ? 900 + c : 200 + c) << c;
    }
    const auto posts = read_as<float>(in.lean_posts);
    // lean_post is indexed by the position in the list, not by the cell, so posts[0] belongs to
    // cell 1.
    EXPECT_EQ(posts[0], 0.5f);  // zero populations sum to 0, plus the moving block

    // The first scope has already been popped, so the parity 1 run needs its own.
    gpu.device.push_error_scope(gpu::ErrorFilter::Validation);
    run(pipeline, pair[1], 1);
    error = gpu.device.pop_error_scope();
    ASSERT_FALSE(error) << error->message;
    f0 = field_words(0);
    for (std::uint32_t c = 0; c < kCells; ++c) EXPECT_EQ(f0[2 * c], (c == 1 || c == 4) ? 900 + c : 100 + c) << c;
}

TEST_P(LeanBindingsGpu, BindingsTheEntryPointDoesNotUseAreAValidationError) {
    const gpu::ComputePipeline pipeline = population_pipeline(kLeanKernels, "lean_rest");
    // Pushed after the pipeline is built, so the expected error can come only from creating the
    // bind group.
    gpu.device.push_error_scope(gpu::ErrorFilter::Validation);
    // The bulk list carries `fields` and lean_bulk_bits, which lean_rest never touches, and lacks
    // lean_rest_list, which it reads. A bind group has to match the layout of its pipeline
    // exactly.
    const auto entries = lean_binding_entries(in, 0, std::nullopt);  // the bulk list
    create_model_bind_group(gpu.device, pipeline, entries);
    EXPECT_TRUE(gpu.device.pop_error_scope().has_value());
}

KESTRUM_INSTANTIATE_PRECISIONS(LeanBindingsGpu);

}  // namespace
}  // namespace kestrum::test
