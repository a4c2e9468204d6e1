// Construction of a Precise run on the GPU: buffer sizes and contents, the start kernels against
// the CPU storage reference, the first ramp and its uniform writes, and the dispatch rules. The
// stored text's kernels call wall-step and bulk code that is built elsewhere, so the run is made
// from its library part (with the start kernels) and the stand-in entry points of the pipeline
// fixture for the kernels it lacks.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/binary16.hpp"
#include "core/fatal_error.hpp"
#include "core/lattice_directions.hpp"
#include "lbm/d3q19.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "lbm/soft_start.hpp"
#include "lbm/throughput.hpp"
#include "precise/ab_storage_reference.hpp"
#include "precise/d3q27_reference.hpp"
#include "precise/patch_precise_shader.hpp"
#include "precise/precise_base.hpp"
#include "precise/precise_lr_layout.hpp"
#include "precise/precise_passes.hpp"
#include "precise/precise_uniforms.hpp"
#include "precise/precise_suite_fixture.hpp"
#include "shared/precise_pipeline_fixture.hpp"
#include "support/gpu_test_device.hpp"
#include "support/scoped_env.hpp"
#include "support/tuning_reset.hpp"

namespace kestrum {
namespace {

using Words = std::vector<std::uint32_t>;

constexpr float kInflow = 0.05f;
constexpr GridDims kDims{8, 8, 8};

std::string name_of(std::string_view line, std::string_view after) {
    const std::size_t from = line.find(after) + after.size();
    std::size_t to = from;
    while (to < line.size() && (std::isalnum(static_cast<unsigned char>(line[to])) || line[to] == '_')) ++to;
    return std::string(line.substr(from, to - from));
}

// The library part of the A/B text followed by what the fixture declares and the library lacks.
std::string construction_text() {
    const auto patched = patch_precise_shader(true, MixingZoneInputs{});
    if (!patched) return {};
    const std::size_t cut = patched->text.find("// ---- Kernels ----");
    if (cut == std::string::npos) return {};
    std::string text = patched->text.substr(0, cut);
    const std::string library = text;
    std::istringstream fixture{std::string(test::kPrecisePipelineFixtureText)};
    std::string line;
    while (std::getline(fixture, line)) {
        if (line.starts_with("override ")) {
            if (library.find("override " + name_of(line, "override ") + ":") == std::string::npos) text += line + "\n";
        } else if (line.starts_with("@compute")) {
            std::string entry = line;
            if (line.find("fn ") == std::string::npos && std::getline(fixture, line)) entry += "\n" + line;
            if (library.find("fn " + name_of(entry, "fn ") + "(") == std::string::npos) text += entry + "\n";
        }
    }
    return text;
}

// A level with its geometry; `walls` adds a 2 x 2 x 2 solid block at (3..4)^3 with three wall
// cells beside it, numbered against their cell order.
using Level = test::PreciseTestLevel;

constexpr std::array<std::array<int, 3>, 3> kWallCells{{{5, 3, 3}, {3, 2, 4}, {2, 4, 3}}};

bool in_block(int x, int y, int z) { return x >= 3 && x <= 4 && y >= 3 && y <= 4 && z >= 3 && z <= 4; }

std::unique_ptr<Level> make_level(GridDims dims, bool walls) {
    auto level = test::empty_precise_level(dims);
    LevelGeometry& g = level->geometry;
    if (walls) {
        for (int z = 0; z < 8; ++z)
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x)
                    if (in_block(x, y, z)) g.mask[dims.index(x, y, z)] = 1;
        for (std::uint32_t w = 0; w < kWallCells.size(); ++w) {
            const auto& c = kWallCells[w];
            const std::uint64_t i = dims.index(c[0], c[1], c[2]);
            g.mask[i] = 2 + w;
            g.cell_normal[i] = {0x11110000u + w, 0x22220000u + w};
        }
        g.boundary_count = 3;
        for (std::uint32_t k = 0; k < 21; ++k) g.links.push_back(0x5000 + k);
    }
    return level;
}

PreciseRunDescription plain_run() { return test::plain_precise_run(kInflow); }

const gpu::Buffer* find_buffer(const PreciseLevel& level, std::string_view label, std::size_t nth = 0) {
    std::vector<const gpu::Buffer*> all;
    for (const gpu::Buffer& b : level.buffers) all.push_back(&b);
    for (const gpu::Buffer* b : {&level.field, &level.previous_field, &level.mask, &level.wlm, &level.wall_diag,
                                 &level.reduce_out, &level.reduce_read})
        all.push_back(b);
    for (const gpu::Buffer* b : all) {
        if (b->label() == label && nth-- == 0) return b;
    }
    return nullptr;
}

std::uint64_t size_of(const PreciseLevel& level, std::string_view label) {
    const gpu::Buffer* b = find_buffer(level, label);
    return b ? b->size() : 0;
}

class PreciseBaseGpu : public test::PreciseDeviceSuite {
protected:
    static void SetUpTestSuite() {
        PreciseDeviceSuite::SetUpTestSuite();
        text_ = construction_text();
    }
    void SetUp() override {
        PreciseDeviceSuite::SetUp();
        ASSERT_FALSE(text_.empty());
    }

    std::expected<PreciseBase, std::string> build(const PreciseRunDescription& run, const Level& level) {
        return precise_base_from_text(gpu_->device, gpu_->queue, run, std::span(&level.input, 1), text_, true);
    }
    Words words(const gpu::Buffer& buffer) { return test::read_words(gpu_->device, buffer); }

    static inline std::string text_;
    ScopedEnv cache_{"KESTRUM_WALL_CACHE", nullptr};
    ScopedEnv patch_{"KESTRUM_IMEM_PATCH", nullptr};
    ScopedEnv cap_{"KESTRUM_IMEM_PATCH_CAP", nullptr};
    ScopedEnv wm_{"KESTRUM_IMEM_WM", nullptr};
    ScopedEnv tf_{"KESTRUM_IMEM_TF", nullptr};
    ScopedEnv share_{"KESTRUM_IMEM_SHARE", nullptr};
    ScopedEnv vel_{"KESTRUM_IMEM_VEL", nullptr};
    ScopedEnv diag_{"KESTRUM_WALLDIAG", nullptr};
};

// The start state the kernels must leave: the field of every cell and both population copies.
struct ExpectedStart {
    std::vector<PackedField> field;
    Words copy_a;
    Words copy_b;
};

ExpectedStart expected_start(const Level& level, float speed) {
    const GridDims d = level.input.dims;
    const Cell3 dims{int(d.nx), int(d.ny), int(d.nz)};
    AbLevelReference reference(dims, level.geometry.mask, true);
    ExpectedStart expected;
    const std::uint16_t half = float_to_half_bits(speed);
    for (int z = 0; z < dims[2]; ++z)
        for (int y = 0; y < dims[1]; ++y)
            for (int x = 0; x < dims[0]; ++x) {
                const bool solid = level.geometry.mask[d.index(x, y, z)] == 1;
                const Vec3f u{solid ? 0.0f : speed, 0.0f, 0.0f};
                Populations27 row{};
                for (int q = 0; q < 27; ++q) row[q] = eq_population(q, 1.0f, u);
                reference.init_cell({x, y, z}, row);
                expected.field.push_back(PackedField{{solid ? 0u : std::uint32_t{half}, 0u}});
            }
    expected.copy_a = reference.copy(0);
    expected.copy_b = reference.copy(1);
    return expected;
}

std::vector<PackedField> fields(const Words& w, std::size_t cells) {
    std::vector<PackedField> out;
    for (std::size_t i = 0; i < cells; ++i) out.push_back(PackedField{{w.at(2 * i), w.at(2 * i + 1)}});
    return out;
}

void expect_start_state(const PreciseBase& base, const Level& level,
                        const std::function<Words(const gpu::Buffer&)>& read) {
    const PreciseLevel& l = base.levels.at(0);
    const float speed = static_cast<float>(0.001 * double{kInflow});
    const ExpectedStart expected = expected_start(level, speed);
    const std::size_t cells = level.input.dims.cells();
    EXPECT_EQ(fields(read(l.field), cells), expected.field);
    EXPECT_EQ(fields(read(l.previous_field), cells), expected.field);
    const Words a = read(*find_buffer(l, "Precise base populations A"));
    const Words b = read(*find_buffer(l, "Precise base populations B"));
    ASSERT_EQ(a.size(), expected.copy_a.size());
    ASSERT_EQ(b.size(), expected.copy_b.size());
    EXPECT_EQ(a, expected.copy_a);
    EXPECT_EQ(b, expected.copy_b);
}

TEST_F(PreciseBaseGpu, EmptyLevelBuffersAndStartState) {
    const auto level = make_level(kDims, false);
    // With a budget the throughput record keeps the submission it was told of.
    struct BudgetReset {
        ~BudgetReset() { submission_time_budget_us.store(0); }
    } reset;
    submission_time_budget_us.store(1000);
    auto base = build(plain_run(), *level);
    submission_time_budget_us.store(0);
    ASSERT_TRUE(base.has_value()) << base.error();
    ASSERT_EQ(base->levels.size(), 1u);
    const PreciseLevel& l = base->levels[0];

    // B = 64 * 3^3 = 1728 brick cells; every table entry below is at least 16 bytes.
    const std::map<std::string, std::uint64_t> sizes{
        {"Precise base populations A", 96768}, {"Precise base populations B", 96768},
        {"Precise base dead-neighbour mask", 16}, {"Precise base nc basis cache", 400},
        {"Precise base forces", 16},            {"Precise base wall normals", 16},
        {"Precise base boundary posts", 16},    {"Precise imem filter", 16},
        {"Precise base summary", 128},          {"Precise base field", 4096},
        {"Precise base previous field", 4096},  {"Precise base wlm", 16},
        {"Precise wall diag", 16},              {"Precise base reduce out", 32},
        {"Precise base reduce read", 32}};
    for (const auto& [label, bytes] : sizes) EXPECT_EQ(size_of(l, label), bytes) << label;
    EXPECT_EQ(base->uniforms.at(0).buffer.size(), 480u);
    EXPECT_EQ(base->mom.size(), 48u);
    EXPECT_FALSE(l.wall_diag_read.has_value());
    ASSERT_TRUE(l.display_mask.has_value());
    EXPECT_EQ(l.display_mask->label(), "Precise base mask");
    EXPECT_TRUE(l.reduce2_group.valid());
    EXPECT_TRUE(l.bind_groups[0].valid() && l.bind_groups[1].valid());

    EXPECT_EQ(l.parity, 1u);
    EXPECT_EQ(l.step_count, 0u);
    EXPECT_TRUE(l.wall_snap_pending);
    EXPECT_EQ(l.first_steps, 2u);
    EXPECT_EQ(l.cell_count, 512u);
    EXPECT_EQ(base->step_counter, 0u);
    EXPECT_FALSE(base->encoder.has_value());
    EXPECT_FALSE(base->pass.has_value());
    EXPECT_TRUE(base->throughput.previous_submitted.has_value());
    EXPECT_EQ(base->work_count, 0u);
    EXPECT_EQ(base->ramp.length, 1600u);
    EXPECT_TRUE(base->ramp.from_rest);
    EXPECT_FALSE(base->ramp.done);
    EXPECT_DOUBLE_EQ(base->ramp.start_speed, 0.001 * double{kInflow});
    expect_start_state(*base, *level, [&](const gpu::Buffer& b) { return words(b); });

    // The wall-distance words leave the basis cache; SA values get a 16-bit slot per cell.
    ScopedEnv no_cache("KESTRUM_WALL_CACHE", "0");
    PreciseRunDescription sa = plain_run();
    sa.sa_on = true;
    auto other = build(sa, *level);
    ASSERT_TRUE(other.has_value()) << other.error();
    EXPECT_EQ(size_of(other->levels[0], "Precise base nc basis cache"), 320u);
    EXPECT_EQ(size_of(other->levels[0], "Precise base wlm"), 1024u);
}

TEST_F(PreciseBaseGpu, WallLevelTablesAndStartState) {
    const auto level = make_level(kDims, true);
    auto base = build(plain_run(), *level);
    ASSERT_TRUE(base.has_value()) << base.error();
    const PreciseLevel& l = base->levels[0];
    EXPECT_EQ(l.wall_list_length, 3u);

    // Compact mask: tag, cell count, then two 16-bit values per word, the even cell low.
    Words mask{0x4D313600u, 512u};
    for (std::size_t i = 0; i < 512; i += 2) mask.push_back(level->geometry.mask[i] | (level->geometry.mask[i + 1] << 16));
    EXPECT_EQ(words(l.mask), mask);

    // Dead bits by hand: direction q of wall cell w is set when c - e_q lies in the block.
    Words dead(4, 0u);
    for (std::size_t w = 0; w < kWallCells.size(); ++w)
        for (int q = 1; q < 27; ++q) {
            const auto& e = D3q27Directions[q];
            const auto& c = kWallCells[w];
            if (in_block(c[0] - e[0], c[1] - e[1], c[2] - e[2])) dead[w] |= 1u << q;
        }
    EXPECT_EQ(dead[0], (1u << 1) | (1u << 9) | (1u << 13) | (1u << 26))
        << "the hand count of the block's upstream cells";
    EXPECT_EQ(words(*find_buffer(l, "Precise base dead-neighbour mask")), dead);

    const Words normals{0x11110000u, 0x11110001u, 0x11110002u, 0u};
    EXPECT_EQ(words(*find_buffer(l, "Precise base wall normals")), normals);
    const Words links = words(*find_buffer(l, "Precise base links"));
    ASSERT_GE(links.size(), 25u);
    for (std::uint32_t k = 0; k < 21; ++k) EXPECT_EQ(links[k], 0x5000u + k);
    EXPECT_EQ(links[21], 3u);  // the wall list's length, then its cells

    const Words cache = words(*find_buffer(l, "Precise base nc basis cache"));
    EXPECT_EQ(cache.size(), 300u);
    EXPECT_EQ(std::count(cache.begin(), cache.end(), 0xFFFFFFFFu), 300);
    EXPECT_EQ(words(*find_buffer(l, "Precise base forces")), Words(12, 0u));
    EXPECT_EQ(size_of(l, "Precise imem filter"), 48u);
    EXPECT_EQ(size_of(l, "Precise base boundary posts"), 108u * 3);
    expect_start_state(*base, *level, [&](const gpu::Buffer& b) { return words(b); });
}

TEST_F(PreciseBaseGpu, SizesThatFollowSwitchesAndFloor) {
    const auto level = make_level(kDims, true);
    struct Case {
        const char* name;
        const char* value;
        FloorKind floor;
        std::uint64_t imem, posts, diag;
    };
    // The wall model's state: one entry of the default velocity coupling, plus six per patch
    // record pair, four of the profile, one of the time filter or the sharing slots.
    const std::array<Case, 10> cases{{
        {"KESTRUM_IMEM_PATCH", "1", FloorKind::none, (1 + 6) * 16 * 3, 108 * 3, 16},
        {"KESTRUM_IMEM_PATCH_CAP", "1", FloorKind::none, (1 + 6) * 16 * 3, 108 * 3, 16},
        {"KESTRUM_IMEM_WM", "2", FloorKind::none, (1 + 4) * 16 * 3, 108 * 3, 16},
        {"KESTRUM_IMEM_WM", "3", FloorKind::none, 16 * 3, 108 * 3, 16},
        {"KESTRUM_IMEM_TF", "0.5", FloorKind::none, 2 * 16 * 3, 108 * 3, 16},
        {"KESTRUM_IMEM_SHARE", "1", FloorKind::none, 2 * 16 * 3, 108 * 3, 16},
        {"KESTRUM_IMEM_VEL", "0", FloorKind::none, 16, 108 * 3, 16},
        {"KESTRUM_WALLDIAG", "1", FloorKind::stationary, 16 * 3, 108 * (3 + 64), 112 * 3},
        {"KESTRUM_WALLDIAG", "", FloorKind::moving, 16 * 3, 108 * (3 + 64), 16},
        {"KESTRUM_IMEM_VEL", nullptr, FloorKind::no_slip, 16 * 3, 108 * 3, 16},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + (c.value ? c.value : "(unset)"));
        ScopedEnv setting(c.name, c.value);
        PreciseRunDescription run = plain_run();
        run.floor = c.floor;
        auto base = build(run, *level);
        ASSERT_TRUE(base.has_value()) << base.error();
        const PreciseLevel& l = base->levels[0];
        EXPECT_EQ(size_of(l, "Precise imem filter"), c.imem);
        EXPECT_EQ(size_of(l, "Precise base boundary posts"), c.posts);
        EXPECT_EQ(size_of(l, "Precise wall diag"), c.diag);
        EXPECT_EQ(l.wall_diag_read.has_value(), c.diag > 16);
        if (l.wall_diag_read) {
            EXPECT_EQ(l.wall_diag_read->size(), c.diag);
        }
    }
}

TEST_F(PreciseBaseGpu, ContinuedFieldRebuildsBothCopiesAtEquilibrium) {
    const auto level = make_level(kDims, true);
    auto base = build(plain_run(), *level);
    ASSERT_TRUE(base.has_value()) << base.error();
    PreciseLevel& l = base->levels[0];

    // A field that differs from cell to cell in every component; solid cells hold values too.
    std::vector<PackedField> given;
    for (int z = 0; z < 8; ++z)
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                const auto packed = pack_macro_field(0.01f + 0.002f * x, -0.003f * y, 0.004f * (z % 3) - 0.004f,
                                                     0.98f + 0.01f * ((x + 2 * y + z) % 5));
                ASSERT_TRUE(packed.has_value());
                given.push_back(*packed);
            }
    Words given_words;
    for (const PackedField& f : given) given_words.insert(given_words.end(), f.words.begin(), f.words.end());
    const Words start_field = words(l.previous_field);
    test::write_words(gpu_->queue, l.field, given_words);

    // Parity 0 reads the previous field back into itself, parity 1 the given one.
    for (std::uint64_t parity = 0; parity < 2; ++parity) {
        l.parity = parity;
        precise_dispatch_named(*base, "initFlow", 0, l.cell_count);
    }
    precise_submit(*base);

    const Cell3 dims{8, 8, 8};
    AbLevelReference reference(dims, level->geometry.mask, true);
    std::vector<PackedField> expected_field;
    for (int z = 0, i = 0; z < 8; ++z)
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x, ++i) {
                const bool solid = level->geometry.mask[i] == 1;
                const auto m = unpack_macro_field(given[i]);
                ASSERT_TRUE(m.has_value());
                const Vec3f u = solid ? Vec3f{0, 0, 0} : Vec3f{m->ux, m->uy, m->uz};
                const float rho = solid ? 1.0f : m->density;
                Populations27 row{};
                for (int q = 0; q < 27; ++q) row[q] = eq_population(q, rho, u);
                reference.init_cell({x, y, z}, row);
                expected_field.push_back(solid ? PackedField{} : given[i]);
            }
    EXPECT_EQ(fields(words(l.field), 512), expected_field);
    EXPECT_EQ(words(l.previous_field), start_field);
    EXPECT_EQ(words(*find_buffer(l, "Precise base populations A")), reference.copy(0));
    EXPECT_EQ(words(*find_buffer(l, "Precise base populations B")), reference.copy(1));
}

// The uniform's inflow as the start kernel sees it: run "init" once more and read the field.
float inflow_seen(PreciseBase& base, const std::function<Words(const gpu::Buffer&)>& read) {
    precise_dispatch_named(base, "init", 0, base.levels[0].cell_count);
    precise_submit(base);
    const Words w = read(base.levels[0].field);
    return half_bits_to_float(static_cast<std::uint16_t>(w.at(0) & 0xFFFFu));
}

TEST_F(PreciseBaseGpu, RampLengthAndInflowChanges) {
    const auto level = make_level(kDims, false);
    {
        struct OverrideReset {
            ~OverrideReset() { ramp_steps_override.store(0); }
        } reset;
        ramp_steps_override.store(800);
        auto shortened = build(plain_run(), *level);
        ASSERT_TRUE(shortened.has_value()) << shortened.error();
        EXPECT_EQ(shortened->ramp.length, 800u);
    }
    auto base = build(plain_run(), *level);
    ASSERT_TRUE(base.has_value()) << base.error();
    const auto read = [&](const gpu::Buffer& b) { return words(b); };
    const float half_inflow = half_bits_to_float(float_to_half_bits(kInflow));

    // Past its end the ramp holds the target and is marked finished.
    base->step_counter = 2000;
    precise_write_uniforms(*base);
    EXPECT_TRUE(base->ramp.done);
    EXPECT_EQ(inflow_seen(*base, read), half_inflow);

    // The same target again writes nothing: a planted value stays.
    const float planted = 0.25f;
    gpu_->queue.write_buffer(base->uniforms[0].buffer, 16, std::as_bytes(std::span(&planted, 1)));
    precise_set_inflow(*base, 1.0, 100);
    EXPECT_EQ(inflow_seen(*base, read), planted);
    EXPECT_TRUE(base->ramp.done);

    // A new target starts a ramp from the present speed and rewrites the block at once.
    precise_set_inflow(*base, 2.0, 100);
    EXPECT_FALSE(base->ramp.done);
    EXPECT_FALSE(base->ramp.from_rest);
    EXPECT_EQ(base->ramp.start_step, 2000u);
    EXPECT_DOUBLE_EQ(base->ramp.target_speed, 2.0 * double{kInflow});
    EXPECT_EQ(inflow_seen(*base, read), half_inflow);
}

TEST_F(PreciseBaseGpu, DispatchRules) {
    const auto level = make_level(kDims, false);
    auto base = build(plain_run(), *level);
    ASSERT_TRUE(base.has_value()) << base.error();
    precise_dispatch_named(*base, "init", 0, 0);
    EXPECT_FALSE(base->encoder.has_value());
    EXPECT_FALSE(base->pass.has_value());
    EXPECT_THROW(precise_dispatch_named(*base, "noSuchPass", 0, 1), FatalError);
    precise_dispatch_named(*base, "init", 0, 1);
    EXPECT_TRUE(base->encoder.has_value() && base->pass.has_value());
    precise_submit(*base);
    EXPECT_FALSE(base->encoder.has_value() || base->pass.has_value());
}

TEST_F(PreciseBaseGpu, RefusedBuffersEndTheConstruction) {
    // Its population copies exceed the driver's largest storage binding.
    const auto level = make_level({140, 140, 140}, false);
    auto base = build(plain_run(), *level);
    ASSERT_FALSE(base.has_value());
    EXPECT_FALSE(base.error().empty());
    EXPECT_FALSE(base.error().starts_with("Precise base shader")) << base.error();
    EXPECT_FALSE(base.error().starts_with("Precise base:")) << base.error();
    RecordProperty("error", base.error());
}

// The stored A/B text holds every single-level entry point, so a level builds from it alone.
TEST_F(PreciseBaseGpu, StoredTextBuildsASingleLevel) {
    const auto level = make_level(kDims, false);
    // The stored set of the stand-in text would be reused under the same key.
    precise_pipeline_store().set(std::nullopt);
    auto base = precise_base_new(gpu_->device, gpu_->queue, plain_run(), std::span(&level->input, 1));
    ASSERT_TRUE(base.has_value()) << base.error();
}

// Every build tells on the console which tuning it runs with, once, with its own finest cell.
TEST_F(PreciseBaseGpu, EachBuildPrintsTheTuningSummaryOnce) {
    const auto level = make_level(kDims, false);
    testing::internal::CaptureStdout();
    auto base = precise_base_new(gpu_->device, gpu_->queue, plain_run(), std::span(&level->input, 1));
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(base.has_value()) << base.error();
    const std::string head = "Precise basis (BOTSING-BASIS): wall v085 log, SA (window) on, dimple limit off, U cap off";
    const std::size_t at = printed.find(head);
    ASSERT_NE(at, std::string::npos) << printed;
    EXPECT_EQ(printed.find(head, at + 1), std::string::npos) << printed;
    EXPECT_NE(printed.find("log-wall probe 0 mm (finest cell 2 mm)", at), std::string::npos) << printed;
}

// A finer level needs its box in the parent, and cells that are that box's child grid.
TEST_F(PreciseBaseGpu, NestedLevelsWithoutAFittingBoxAreRefused) {
    const auto coarse = make_level(kDims, false);
    const auto fine = make_level(kDims, false);
    std::array<PreciseLevelInput, 2> inputs{coarse->input, fine->input};
    auto base = precise_base_from_text(gpu_->device, gpu_->queue, plain_run(), inputs, text_, true);
    ASSERT_FALSE(base.has_value());
    EXPECT_EQ(base.error(), "Precise base: child level box");
    inputs[1].has_parent_box = 1;
    inputs[1].parent_box = {{1, 1, 1}, {2, 2, 2}};  // a 6 x 6 x 6 child grid, not the level's cells
    base = precise_base_from_text(gpu_->device, gpu_->queue, plain_run(), inputs, text_, true);
    ASSERT_FALSE(base.has_value());
    EXPECT_EQ(base.error(), kChildGridMismatch);
}

}  // namespace
}  // namespace kestrum
