/*
 * Runs the AMR transfer kernels on a GPU with inputs and results held on the CPU. Devices and
 * pipelines are made once per f16 setting and shared between tests; a failure while making them is
 * stored as text and becomes a skip or a test failure in SetUp. A test then builds a random parent
 * and fine level, uploads the pair, makes a config, runs one kernel at a time and reads the
 * buffers back. Populations are 16-bit codes on the CPU side whichever format the device stores,
 * so the same comparison functions serve both device kinds.
 */
#include "amr_transfer_fixture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gpu/gpu_test_helpers.hpp"
#include "lbm/pop_f32.hpp"

namespace kestrum::test {

namespace {

// Probe kernels appended to the module text: they call its helpers on inputs from the test.
constexpr std::string_view kProbeText = R"(
@group(0) @binding(20) var<storage, read_write> probe_out: array<u32>;
@group(0) @binding(21) var<storage, read> probe_in: array<u32>;

@compute @workgroup_size(64)
fn amr_probe_codec(@builtin(global_invocation_id) id: vec3<u32>) {
    let i = id.x;
    if (i >= probe_in[0]) {
        return;
    }
    let v = probe_in[1u + i];
    probe_out[2u * i] = field_half_bits(bitcast<f32>(v));
    probe_out[2u * i + 1u] = bitcast<u32>(field_half_value(v & 0xffffu));
}

@compute @workgroup_size(1)
fn amr_probe_uniform() {
    let words = array<vec4<u32>, 6>(amr.parent, amr.lower, amr.size, amr.fine, amr.offsets, amr.flags);
    for (var i = 0u; i < 24u; i += 1u) {
        probe_out[i] = words[i / 4u][i % 4u];
    }
}

@compute @workgroup_size(1)
fn amr_probe_cells() {
    probe_out[0] = u32(surface_count(vec3<i32>(3)));
    probe_out[1] = surface_index(vec3<i32>(1, 1, 0), vec3<i32>(3));
    probe_out[2] = surface_index(vec3<i32>(2, 1, 1), vec3<i32>(3));
    for (var j = 0; j < 25; j += 1) {
        let c = amr_face_cell(j, vec3<i32>(2));
        var v = 0xffffffffu;
        if (c.x >= 0) {
            v = box_index(c, vec3<i32>(2)) | (amr_face_id(j, vec3<i32>(2)) << 8u);
        }
        probe_out[3 + j] = v;
    }
    let d = vec3<i32>(4, 3, 2);
    let c = vec3<i32>(1, 1, 1);
    let a1 = amr_address(c, d, 1u, 1u);
    let a2 = amr_address(c, d, 2u, 1u);
    let w = amr_address(vec3<i32>(-1, 1, 1), d, 0u, 0u);
    let f = pack_field(0.0, 0.0, 0.0, 1.0);
    probe_out[28] = a1.x;
    probe_out[29] = a1.y;
    probe_out[30] = a2.x;
    probe_out[31] = a2.y;
    probe_out[32] = w.x;
    probe_out[33] = w.y;
    probe_out[34] = f.x;
    probe_out[35] = f.y;
    let g = vec3<i32>(5, 4, 3);
    var misses = 0u;
    for (var j = 0; j < surface_count(g); j += 1) {
        if (surface_index(surface_cell(j, g), g) != u32(j)) {
            misses += 1u;
        }
    }
    probe_out[36] = misses;
}
)";

TransferDevice open_transfer_device(bool f16) {
    TransferDevice d;
    TestDeviceOptions options;
    options.shader_f16 = f16;
    options.timestamps = false;
    options.label = f16 ? "AMR transfer test f16" : "AMR transfer test f32";
    auto opened = open_test_device(options);
    if (!opened) {
        d.problem = opened.error().message;
        return d;
    }
    d.gpu = *opened;
    d.has_f16 = d.gpu.device.features().contains(gpu::Feature::ShaderF16);
    // A device that opened without the requested feature is flagged, not reported as a problem:
    // open_device skips the test on the flag but fails it on a problem.
    d.f16_missing = f16 && !d.has_f16;
    return d;
}

TransferPipelines compile(const gpu::Device& device, std::string_view label, const std::string& text,
                          std::initializer_list<std::string_view> entries) {
    TransferPipelines p;
    const gpu::ShaderModule module = create_population_shader_module(device, {std::string(label), text});
    // A module that does not compile returns early with no kernels, so the pipeline loop runs on a
    // module without a compilation error.
    if (auto error = module.compilation_error()) {
        p.problem = std::string(label) + ": " + *error;
        return p;
    }
    for (std::string_view entry : entries) {
        gpu::ComputePipelineDescriptor descriptor;
        descriptor.label = std::string(entry);
        descriptor.module = module;
        descriptor.entry_point = std::string(entry);
        gpu::ComputePipeline pipeline = device.create_compute_pipeline(descriptor);
        // The loop goes on after a failure but keeps the first message. The invalid pipeline is
        // still stored; take() rejects the whole set while problem is non-empty, so run() does not
        // get to use it.
        if (!pipeline.valid() && p.problem.empty()) p.problem = "pipeline " + std::string(entry) + " failed";
        p.kernels.emplace(std::string(entry), pipeline);
    }
    return p;
}

TransferPipelines compile_kernels(bool f16) {
    const TransferDevice& d = transfer_device(f16);
    // SetUp stops before it asks for pipelines in these cases. For any other caller this guard
    // keeps f16 kernels from being compiled on a device that lacks the feature.
    if (!d.problem.empty() || d.f16_missing) return {"no device", {}};
    return compile(d.gpu.device, kAmrTransferLabel, std::string(amr_transfer_text()),
                   {AmrKernel::save, AmrKernel::explode, AmrKernel::collect, AmrKernel::collect_q, AmrKernel::gather,
                    AmrKernel::restrict});
}

TransferPipelines compile_probes(bool f16) {
    const TransferDevice& d = transfer_device(f16);
    if (!d.problem.empty() || d.f16_missing) return {"no device", {}};
    return compile(d.gpu.device, "AMR transfer probes", std::string(amr_transfer_text()) + std::string(kProbeText),
                   {"amr_probe_codec", "amr_probe_cells", "amr_probe_uniform"});
}

// Rounds up to an even count, so that with two 16-bit codes per 32-bit word each direction starts
// on a word boundary: 891 cells take a stride of 892.
std::uint64_t even(std::uint64_t n) { return n + (n % 2); }

// Fills one level with values near equilibrium at rest: each population is its direction's weight
// plus small noise. The draws come from the caller's generator, so the content depends on the seed
// and on what was drawn before.
FastLevelState random_level(const GridDims& dims, std::mt19937& rng) {
    FastLevelState level;
    level.dims = dims;
    const std::uint64_t cells = cells_of(dims);
    const std::uint64_t stride = even(cells);
    std::uniform_real_distribution<float> noise(-0.0075f, 0.0075f);
    std::uniform_real_distribution<float> speed(-0.1f, 0.1f);
    std::uniform_real_distribution<float> density(0.95f, 1.05f);
    std::uniform_int_distribution<int> solid(0, 99);
    level.populations.resize(19 * stride);
    for (std::uint64_t s = 0; s < level.populations.size(); ++s) {
        // Slots run direction by direction, cell by cell within each. With a stride of 892, slot
        // 893 is direction 1, cell 1; the padding slot at the end of an odd-sized direction gets a
        // value too.
        const std::size_t q = s / stride;
        level.populations[s] = encode_population(q, D3q19Directions::weights[q] + noise(rng));
    }
    for (std::uint64_t i = 0; i < cells; ++i) {
        level.fields.push_back(*pack_macro_field(speed(rng), speed(rng), speed(rng), density(rng)));
        // The draw is 0 to 99 inclusive, so about 12 cells in 100 are marked.
        level.mask.push_back(solid(rng) < 12 ? 1u : 0u);
    }
    return level;
}

std::uint64_t ghost_elements(const GridDims& d) {
    // Counts the shell of a box one cell larger on both sides of every axis, hence + 2, with 19
    // populations for each shell cell.
    return 19 * amr_surface_count({d[0] + 2, d[1] + 2, d[2] + 2});
}

}  // namespace

// Made on first use, once per device kind.
template <class T, T (*make)(bool)>
const T& once_per_kind(bool f16) {
    // The maker is a template argument, so kernels and probes get separate statics although they
    // share a type. Each branch has its own static, so asking for one device kind does not open
    // the other. Pipelines finish construction after the device they fetch in their maker, and are
    // therefore destroyed before it.
    if (f16) {
        static const T with_f16 = make(true);
        return with_f16;
    }
    static const T without_f16 = make(false);
    return without_f16;
}

const TransferDevice& transfer_device(bool f16) { return once_per_kind<TransferDevice, open_transfer_device>(f16); }

const TransferPipelines& transfer_kernels(bool f16) { return once_per_kind<TransferPipelines, compile_kernels>(f16); }

const TransferPipelines& transfer_probes(bool f16) { return once_per_kind<TransferPipelines, compile_probes>(f16); }

// The two floor cases have the same contact geometry and differ in the floor kind, which reaches
// the pair through amr_floor_mirror.
std::vector<PairCase> pair_cases() {
    return {
        {"no contact", 0, 0, FloorKind::moving},
        {"no-slip floor", 1, 0, FloorKind::no_slip},
        {"mirrored floor", 1, 0, FloorKind::stationary},
        {"symmetry plane", 0, 1, FloorKind::none},
    };
}

// The first factor is widened before multiplying, so the whole product is formed in 64 bits.
std::uint64_t cells_of(const GridDims& d) { return std::uint64_t{d[0]} * d[1] * d[2]; }

CpuPair random_pair(const PairCase& c, std::uint32_t seed) {
    CpuPair pair;
    LevelPairLayout& l = pair.layout;
    l.parent_dims = {11, 9, 9};
    // A contact puts the box at the edge of the parent grid on that axis; otherwise it starts two
    // cells in.
    l.box_lo = {2, c.floor_contact ? 0u : 2u, c.symmetry_contact ? 0u : 2u};
    l.box_size = {4, 5, 4};
    l.face_flags = {0, c.floor_contact, c.symmetry_contact};
    // Two fine cells per parent cell plus one layer at each end, of which a contact face drops
    // one. Without contact the size is 10 × 12 × 10; with floor contact y shrinks to 11.
    for (int a = 0; a < 3; ++a) l.fine_dims[a] = 2 * l.box_size[a] + 2 - l.face_flags[a];
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_TRUE(validate_fast_refinement_layout(l).has_value()) << c.name;
    pair.mirror = amr_floor_mirror(l, c.floor_kind);
    std::mt19937 rng(seed);
    // Both levels draw from one generator, so swapping these two lines changes the data that a
    // seed gives.
    pair.parent = random_level(l.parent_dims, rng);
    pair.fine = random_level(l.fine_dims, rng);
    return pair;
}

void AmrTransferGpu::open_device() {
    const TransferDevice& d = transfer_device(GetParam());
    if (d.f16_missing) GTEST_SKIP() << "the adapter offers no shader-f16";
    ASSERT_TRUE(d.problem.empty()) << d.problem;
    // Points into a static of once_per_kind, which outlives the fixture. It is set after the
    // checks, so it is not assigned when the test is skipped or failed here.
    dev = &d;
}

void AmrTransferGpu::take(const TransferPipelines& pipelines) {
    ASSERT_TRUE(pipelines.problem.empty()) << pipelines.problem;
    pipes = &pipelines;
}

void AmrTransferGpu::SetUp() {
    open_device();
    // A skip or fatal assertion in open_device returns from that function alone, so SetUp has to
    // check for both before it goes on to the pipelines.
    if (IsSkipped() || HasFatalFailure()) return;
    take(transfer_kernels(GetParam()));
}

void AmrTransferProbes::SetUp() {
    open_device();
    if (IsSkipped() || HasFatalFailure()) return;
    take(transfer_probes(GetParam()));
}

GpuLevel AmrTransferGpu::upload_level(const FastLevelState& level) {
    GpuLevel g;
    const std::uint64_t cells = cells_of(level.dims);
    g.pops = upload_populations(device(), queue(), "AMR test populations", level.populations, cells);
    std::vector<std::uint32_t> field_words;
    // Flattens the fields to two consecutive words per cell, the order read_fields relies on.
    for (const PackedField& f : level.fields) field_words.insert(field_words.end(), f.words.begin(), f.words.end());
    const auto storage = gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_SRC;
    g.fields = gpu::create_buffer_with_data(device(), queue(), "AMR test fields", std::as_bytes(std::span(field_words)),
                                            storage);
    g.mask = gpu::create_buffer_with_data(device(), queue(), "AMR test mask", std::as_bytes(std::span(level.mask)),
                                          storage);
    g.ghost_elements = ghost_elements(level.dims);
    const std::uint64_t bytes = g.ghost_elements * (dev->has_f16 ? 2 : 4);
    // The size is rounded up to whole 32-bit words, with a minimum of 16 bytes: 57 half-precision
    // elements take 114 bytes and get 116. COPY_DST is there for fill_ghost, COPY_SRC for reading
    // back.
    g.ghost = device().create_buffer({"AMR test ghost", std::max<std::uint64_t>(16, (bytes + 3) / 4 * 4),
                                      storage | gpu::BufferUsage::COPY_DST});
    return g;
}

GpuPair AmrTransferGpu::upload(const CpuPair& pair) {
    GpuPair g;
    g.parent = upload_level(pair.parent);
    g.fine = upload_level(pair.fine);
    g.coupling_layout = amr_coupling_layout(pair.layout);
    g.coupling = create_amr_coupling_buffer(device(), g.coupling_layout);
    g.counts = amr_transfer_counts(pair.layout);
    return g;
}

gpu::Buffer AmrTransferGpu::config(const CpuPair& pair, const AmrConfigVariant& v) {
    // The coupling offsets are computed again from the pair's layout, as in upload(), so the
    // config matches the coupling buffer as long as both calls get the same pair.
    return amr_transfer_config(device(), queue(), pair.layout, amr_coupling_layout(pair.layout).offsets,
                               AmrFloor{0.0f, pair.mirror}, v.upcoming, v.second, v.without_fields, v.flags);
}

void AmrTransferGpu::run(std::string_view kernel, const GpuPair& pair, const gpu::Buffer& config, std::uint32_t n) {
    const auto found = pipes->kernels.find(kernel);
    ASSERT_NE(found, pipes->kernels.end()) << kernel;
    const gpu::ComputePipeline& pipeline = found->second;
    const auto& p = pair.parent;
    const auto& f = pair.fine;
    // The pipeline's own layout is used for the group, so the entries have to be exactly the
    // bindings its entry point uses; a missing or extra one makes the group invalid. Config and
    // coupling are common to all the transfer kernels, and the branches below add the rest.
    std::vector<gpu::BindGroupEntry> entries{gpu::buffer_entry(2, config), gpu::buffer_entry(7, pair.coupling)};
    const auto add = [&](std::uint32_t binding, const gpu::Buffer& b) { entries.push_back(gpu::buffer_entry(binding, b)); };
    // Saving and restricting work on the parent's three population buffers and ghost buffer;
    // restricting also binds the parent's fields and mask.
    if (kernel == AmrKernel::save || kernel == AmrKernel::restrict) {
        add(3, p.pops.buffers[0]);
        add(10, p.pops.buffers[1]);
        add(11, p.pops.buffers[2]);
        add(14, p.ghost);
        if (kernel == AmrKernel::restrict) {
            add(4, p.fields);
            add(9, p.mask);
        }
    } else if (kernel == AmrKernel::gather) {
        add(6, f.fields);
        add(8, f.mask);
    } else {
        add(5, f.pops.buffers[0]);
        add(12, f.pops.buffers[1]);
        add(13, f.pops.buffers[2]);
        add(15, f.ghost);
        // The remaining kernels share the fine populations and ghost buffer. Explode takes the
        // fine fields at binding 6, the collect kernels the mask at binding 8.
        add(kernel == AmrKernel::explode ? 6 : 8, kernel == AmrKernel::explode ? f.fields : f.mask);
    }
    const gpu::BindGroup group =
        device().create_bind_group({"AMR test bindings", pipeline.get_bind_group_layout(0), entries});
    // Split as the level step does, so the invocation index is exercised with y > 0.
    const std::uint32_t groups = std::max<std::uint32_t>(1, (n + 63) / 64);
    // Groups are counted at 64 invocations and laid out at most three wide. For n = 700 that is 11
    // groups, so x = 3 and y = 4, which dispatches 12 groups or 768 invocations: the kernel has to
    // ignore indices past its count. n = 0 still dispatches one group.
    const std::uint32_t x = std::min<std::uint32_t>(groups, 3);
    const std::uint32_t y = (groups + x - 1) / x;
    gpu::CommandEncoder encoder = device().create_command_encoder();
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass({"AMR test pass"});
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, group);
    pass.dispatch_workgroups(x, y, 1);
    pass.end();
    queue().submit(encoder.finish());
}

namespace {

std::vector<std::byte> device_bytes(std::span<const std::uint16_t> codes, bool has_f16) {
    return population_device_bytes(codes, has_f16);
}

std::vector<std::uint16_t> codes_from_words(const std::vector<std::uint32_t>& words, std::uint64_t count,
                                            bool has_f16) {
    std::vector<std::uint16_t> codes(count);
    if (has_f16) {
        // Both sizes bound the copy, since the buffer can be padded to a whole word: 57 codes take
        // 114 bytes out of 29 words. Codes beyond the words read stay zero.
        std::memcpy(codes.data(), words.data(), std::min<std::uint64_t>(count * 2, words.size() * 4));
        return codes;
    }
    for (std::uint64_t i = 0; i < count && i < words.size(); ++i) {
        float v;
        std::memcpy(&v, &words[i], 4);
        // Without f16 each word holds one 32-bit float, which is converted back to a half so that
        // both device kinds return the same representation.
        codes[i] = float_to_half_bits(v);
    }
    return codes;
}

}  // namespace

void AmrTransferGpu::write_codes(const GpuLevel& level, const std::vector<std::uint16_t>& codes) {
    const std::uint64_t stride = codes.size() / 19;
    // The 19 directions are split 7, 6 and 6 over three buffers. With a stride of 892 they start
    // at slots 0, 6244 and 11596 and end at 16948. The codes must use the padded stride, as
    // random_level does.
    const std::array<std::uint64_t, 4> first{0, 7 * stride, 13 * stride, 19 * stride};
    for (std::size_t b = 0; b < 3; ++b) {
        const auto part = std::span(codes).subspan(first[b], first[b + 1] - first[b]);
        queue().write_buffer(level.pops.buffers[b], 0, std::span<const std::byte>(device_bytes(part, dev->has_f16)));
    }
}

void AmrTransferGpu::fill_ghost(const GpuLevel& level, std::uint16_t code) {
    const std::vector<std::uint16_t> codes(level.ghost_elements, code);
    queue().write_buffer(level.ghost, 0, std::span<const std::byte>(device_bytes(codes, dev->has_f16)));
}

std::vector<std::uint16_t> AmrTransferGpu::read_codes(const GpuLevel& level, const GridDims& dims) {
    const std::uint64_t stride = even(cells_of(dims));
    // The same 7, 6, 6 split as in write_codes. Appending the parts in order restores the slot
    // order of the CPU populations, so the two can be compared index by index.
    const std::array<std::uint64_t, 3> count{7 * stride, 6 * stride, 6 * stride};
    std::vector<std::uint16_t> codes;
    for (std::size_t b = 0; b < 3; ++b) {
        const auto part = codes_from_words(read_words(device(), level.pops.buffers[b]), count[b], dev->has_f16);
        codes.insert(codes.end(), part.begin(), part.end());
    }
    return codes;
}

std::vector<std::uint16_t> AmrTransferGpu::read_ghost(const GpuLevel& level) {
    return codes_from_words(read_words(device(), level.ghost), level.ghost_elements, dev->has_f16);
}

std::vector<PackedField> AmrTransferGpu::read_fields(const GpuLevel& level, std::size_t cells) {
    const std::vector<std::uint32_t> words = read_words(device(), level.fields);
    std::vector<PackedField> fields(cells);
    // The buffer has to hold at least two words for each requested cell.
    for (std::size_t i = 0; i < cells; ++i) fields[i].words = {words[2 * i], words[2 * i + 1]};
    return fields;
}

std::vector<float> AmrTransferGpu::read_floats(const gpu::Buffer& buffer) {
    const std::vector<std::uint32_t> words = read_words(device(), buffer);
    std::vector<float> values(words.size());
    std::memcpy(values.data(), words.data(), words.size() * 4);
    return values;
}

void AmrTransferGpu::write_floats(const gpu::Buffer& buffer, std::uint64_t first, const std::vector<float>& values) {
    // first is an element index, turned into a byte offset here; expect_floats_match takes its
    // first in the same unit.
    queue().write_buffer(buffer, first * 4, std::span<const float>(values));
}

// Compares decoded values rather than codes, so a small rounding difference between GPU and CPU is
// accepted. The stride must be the padded one, since direction and cell are recovered from the
// slot with it.
void expect_codes_match(const std::vector<std::uint16_t>& gpu, const std::vector<std::uint16_t>& cpu,
                        std::uint64_t stride, const std::string& what) {
    ASSERT_EQ(gpu.size(), cpu.size()) << what;
    int reported = 0;
    for (std::size_t s = 0; s < gpu.size(); ++s) {
        const std::size_t q = s / stride;
        const float a = decode_population(q, gpu[s]);
        const float b = decode_population(q, cpu[s]);
        // Negating <= makes a NaN count as a mismatch. The counter advances on mismatches alone,
        // so at most five are printed.
        if (!(std::fabs(a - b) <= 0.000008f) && reported++ < 5) {
            ADD_FAILURE() << what << ": population slot " << s << " (cell " << s % stride << ", q " << q << ") GPU "
                          << a << " vs CPU " << b;
        }
    }
}

void expect_fields_match(const std::vector<PackedField>& gpu, const std::vector<PackedField>& cpu,
                         const std::string& what) {
    ASSERT_EQ(gpu.size(), cpu.size()) << what;
    int reported = 0;
    for (std::size_t i = 0; i < gpu.size(); ++i) {
        const auto a = unpack_macro_field(gpu[i]);
        const auto b = unpack_macro_field(cpu[i]);
        // A field that can't be unpacked ends the comparison at once, because there would be no
        // values to compare.
        ASSERT_TRUE(a.has_value() && b.has_value()) << what << ": field cell " << i;
        const std::array<float, 4> x{a->ux, a->uy, a->uz, a->density - 1.0f};
        const std::array<float, 4> y{b->ux, b->uy, b->uz, b->density - 1.0f};
        for (int k = 0; k < 4; ++k) {
            // The limit of five counts components, not cells, so one bad cell can use up four of
            // the messages.
            if (!(std::fabs(x[k] - y[k]) <= 0.000031f) && reported++ < 5) {
                ADD_FAILURE() << what << ": field cell " << i << " component " << k << " GPU " << x[k] << " vs CPU "
                              << y[k];
            }
        }
    }
}

void expect_floats_match(const std::vector<float>& gpu, std::uint64_t first, const std::vector<float>& cpu,
                         float tolerance, const std::string& what) {
    // Compares a window of the GPU data: with first = 100 and 50 CPU values the buffer needs at
    // least 150 floats, and anything outside that window is ignored.
    ASSERT_GE(gpu.size(), first + cpu.size()) << what;
    int reported = 0;
    for (std::size_t i = 0; i < cpu.size(); ++i) {
        if (!(std::fabs(gpu[first + i] - cpu[i]) <= tolerance) && reported++ < 5) {
            ADD_FAILURE() << what << ": element " << i << " GPU " << gpu[first + i] << " vs CPU " << cpu[i];
        }
    }
}

}  // namespace kestrum::test
