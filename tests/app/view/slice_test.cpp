// The view's flow renderer: the "UI slice" module drawn from CPU-built level buffers into a
// four-sample target, its uniform layout against the compiler's, and the slice bind group.
#include "app/view/slice.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "app/view/camera.hpp"
#include "app/view/model_pipelines.hpp"
#include "app/view/slice_frame.hpp"
#include "app/view/slice_palettes.hpp"
#include "app/view/slice_wgsl.hpp"
#include "core/binary16.hpp"
#include "gpu/render_test_helpers.hpp"
#include "support/shared_gpu_suite.hpp"
#include "support/view_levels.hpp"
#include "support/view_target.hpp"
#include "wgsl/reader/parser.hpp"
#include "wgsl/resolver/resolver.hpp"
#include "wgsl/wgsl.hpp"

namespace kestrum::test {
namespace {

using Rgb = std::array<int, 3>;
using Vec4 = std::array<float, 4>;

const Rgb kBackgroundBytes{11, 18, 32};
constexpr gpu::Color kBackground{11.0 / 255.0, 18.0 / 255.0, 32.0 / 255.0, 1.0};

// The free-stream speed as the field stores it, so that the stored speed ratio is exactly 1.
const float kU = half_bits_to_float(float_to_half_bits(0.1f));

// Clip space is world space: the slice covers the whole target at depth 0.5.
SliceUniform identity_slice(std::array<float, 4> center, std::uint32_t levels) {
    SliceUniform u;
    u.view_proj = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    u.corners = {{{-1, -1, 0.5f, 1}, {1, -1, 0.5f, 1}, {1, 1, 0.5f, 1}, {-1, 1, 0.5f, 1}}};
    u.center = center;
    u.params = {kU, 0.0f, 0.0f, 1.0f};
    u.flags = {levels, 0, 0, 0};
    u.levels[0] = {{0, 0, 0, 1}, {8, 8, 8, 0}};  // the 8³ grid of uniform_level
    u.background = {11.0f / 255, 18.0f / 255, 32.0f / 255, 1.0f};
    u.c1 = {62.0f / 255, 198.0f / 255, 1.0f, 1.0f};
    u.c2 = {1.0f, 159.0f / 255, 67.0f / 255, 1.0f};
    u.trails = {0.45f, 0.0f, 0.3f, 1.0f};
    u.colour = {1.0f, 1.0f, 0.0f, 0.0f};
    return u;
}

// What the module draws and into how large a target.
struct Draw {
    bool slice = true;
    bool ground = false;
    std::uint32_t width = 32;
    std::uint32_t height = 32;
};

class SliceRendererTest : public SharedGpuSuite<SliceRendererTest, ViewRenderer> {
public:
    static ViewRenderer build(const gpu::Device& device) {
        return create_view_pipelines(device, gpu::TextureFormat::Rgba8Unorm);
    }

protected:
    static ViewRenderer& renderer() { return *built_; }

    // Both field copies hold the same field unless `second` gives the second copy's cells.
    ModelLevelView make_level(const LevelSpec& spec, const CellField& second = nullptr) {
        return test::make_level(gpu_->device, gpu_->queue, spec, second);
    }

    // The resolved target's bytes after the module's draws with this uniform and these levels.
    std::vector<std::uint8_t> render(const SliceUniform& uniform, const std::vector<ModelLevelView>& levels,
                                     std::vector<std::uint8_t> parities = {}, Draw draw = {}) {
        parities.resize(levels.size(), 0);
        auto& r = renderer();
        gpu_->device.push_error_scope(gpu::ErrorFilter::Validation);
        r.slice_groups[0] = SliceGroupSlot{0, {}, slice_bind_group(r, gpu_->device, levels, parities)};
        r.slice_mode = draw.slice;
        r.ground_present = draw.ground;
        gpu_->queue.write_buffer(r.uniform, 0, std::span<const SliceUniform>(&uniform, 1));
        const ViewTarget target = make_view_target(gpu_->device, draw.width, draw.height);
        auto encoder = gpu_->device.create_command_encoder();
        auto pass = begin_view_pass(encoder, target, kBackground);
        draw_slice_module(pass, r);
        pass.end();
        gpu_->queue.submit(encoder.finish());
        auto bytes = read_texture(gpu_->device, target.resolved);
        auto error = gpu_->device.pop_error_scope();
        EXPECT_FALSE(error.has_value()) << error->message;
        r.slice_groups = {};
        return bytes;
    }
};

Rgb pixel(const std::vector<std::uint8_t>& bytes, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
    const auto t = texel(bytes, width, x, y);
    return {t[0], t[1], t[2]};
}

void expect_rgb_near(const Rgb& got, const Rgb& want, const std::string& what) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 1) << what << ", channel " << c;
}

// 8 × 8 × 8 coarse cells across the target: world −1..1 is cells 0..8, the slice at z = 4.
constexpr std::array<float, 4> kCubeCenter{4.0f, 4.0f, 2.0f, 0.25f};

TEST(SliceModule, TheUniformLayoutIsTheShaders) {
    wgsl::Program program;
    wgsl::Diagnostics diags;
    wgsl::parse_module(kSliceText, program, diags);
    if (!diags.failed()) wgsl::check_module(program, diags);
    ASSERT_FALSE(diags.failed());
    const wgsl::Type* uniform = nullptr;
    const wgsl::Type* level = nullptr;
    for (const auto& d : program.decls) {
        if (d->kind != wgsl::DeclKind::Struct) continue;
        if (d->name == "SliceUniform") uniform = d->type;
        if (d->name == "Level") level = d->type;
    }
    ASSERT_TRUE(uniform && level);
    EXPECT_EQ(wgsl::size_of(uniform), sizeof(SliceUniform));
    EXPECT_EQ(wgsl::size_of(level), sizeof(Level));
    const std::pair<const char*, std::size_t> offsets[] = {
        {"view_proj", 0},   {"corners", 64},   {"center", 128},     {"params", 144}, {"flags", 160},
        {"background", 176}, {"c1", 192},      {"c2", 208},         {"levels", 224}, {"particles", 448},
        {"domain_min", 464}, {"nozzle", 480},  {"trails", 496},     {"ribbon", 512}, {"emit", 528},
        {"emit2", 544},      {"colour", 560},  {"floor", 576}};
    ASSERT_EQ(uniform->members.size(), std::size(offsets));
    for (std::size_t i = 0; i < std::size(offsets); ++i) {
        EXPECT_EQ(uniform->members[i].name, offsets[i].first);
        EXPECT_EQ(uniform->members[i].offset, offsets[i].second) << offsets[i].first;
    }
    // Every entry point that reads the uniform binds all of it.
    const auto module = wgsl::compile_module(kSliceText);
    ASSERT_TRUE(module.has_value()) << module.error().text();
    for (const auto& entry : module->entry_points)
        for (const auto& binding : entry.bindings)
            if (binding.name == "u") {
                EXPECT_EQ(binding.min_binding_size, sizeof(SliceUniform)) << entry.name;
            }
}

TEST_F(SliceRendererTest, AUniformFlowIsColouredBySpeedOrPressure) {
    struct Case {
        const char* name;
        float opacity;
        std::uint32_t colouring;
        Rgb expected;
    };
    const Case cases[] = {
        {"speed, opaque slice", 1.0f, 0, {39, 117, 155}},
        // The free stream is transparent at zero opacity.
        {"speed, transparent slice", 0.0f, 0, kBackgroundBytes},
        {"pressure, Cp 0", 1.0f, 1, {235, 237, 240}},
    };
    const std::vector<ModelLevelView> levels{make_level(uniform_level(kU))};
    for (const Case& c : cases) {
        SliceUniform u = identity_slice(kCubeCenter, 1);
        u.params[3] = c.opacity;
        u.flags[2] = c.colouring;
        const auto bytes = render(u, levels);
        for (const auto& [x, y] : {std::pair{16u, 16u}, {1u, 30u}, {30u, 1u}}) {
            expect_rgb_near(pixel(bytes, 32, x, y), c.expected, c.name);
        }
    }
}

TEST_F(SliceRendererTest, EveryPaletteHasItsColourAtTheFreeStreamSpeed) {
    // Speed ratio 1 (t = 1/1.3 where a palette uses t), weight 0.55 for the Default palette,
    // 0.8 for the others, 1 in high contrast. Pressure palettes at Cp = (ρ − 1) / (1.5 U²).
    struct Case {
        const char* name;
        float palette;
        bool high_contrast;
        std::uint32_t colouring;
        float cp;
        float pressure_scale;
        Rgb expected;
    };
    const Case cases[] = {
        {"Default", 0.0f, false, 0, 0.0f, 0.0f, {39, 117, 155}},
        {"Default, high contrast", 0.0f, true, 0, 0.0f, 0.0f, {62, 198, 255}},
        {"Rainbow", 1.0f, false, 0, 0.0f, 0.0f, {206, 90, 6}},
        {"Cool-warm", 2.0f, false, 0, 0.0f, 0.0f, {180, 181, 184}},
        {"Viridis", 3.0f, false, 0, 0.0f, 0.0f, {87, 166, 81}},
        {"Turbo", 4.0f, false, 0, 0.0f, 0.0f, {206, 95, 28}},
        {"kestrum", 5.0f, false, 0, 0.0f, 0.0f, {206, 167, 98}},
        {"kestrum, high contrast", 5.0f, true, 0, 0.0f, 0.0f, {255, 204, 115}},
        {"Smoke", 6.0f, false, 0, 0.0f, 0.0f, {159, 161, 163}},
        {"5.4 rounds to kestrum", 5.4f, false, 0, 0.0f, 0.0f, {206, 167, 98}},
        {"5.5 rounds to Smoke", 5.5f, false, 0, 0.0f, 0.0f, {159, 161, 163}},
        {"Suction / neutral / stagnation at Cp 0.5", 0.0f, false, 1, 0.5f, 0.0f, {255, 158, 69}},
        {"Teal / neutral / copper at Cp -1", 1.0f, false, 1, -1.0f, 0.0f, {26, 148, 158}},
        {"Violet / neutral / green at Cp 0.5", 2.0f, false, 1, 0.5f, 0.0f, {97, 181, 122}},
        {"grey beyond the pressure palettes", 3.0f, false, 1, 0.5f, 0.0f, {235, 235, 235}},
        {"Cp 0.25 scaled by 2", 0.0f, false, 1, 0.25f, 2.0f, {255, 158, 69}},
        {"Cp below -2 keeps the first colour", 0.0f, false, 1, -3.0f, 0.0f, {17, 36, 92}},
    };
    for (const Case& c : cases) {
        const float rho_minus_one = c.cp * 1.5f * kU * kU;
        const std::vector<ModelLevelView> levels{make_level(uniform_level(kU, rho_minus_one))};
        SliceUniform u = identity_slice(kCubeCenter, 1);
        u.params = {kU, c.palette, c.high_contrast ? 1.0f : 0.0f, 1.0f};
        u.flags[2] = c.colouring;
        u.colour[3] = c.pressure_scale;
        const auto bytes = render(u, levels);
        expect_rgb_near(pixel(bytes, 32, 16, 16), c.expected, c.name);
    }
}

// The colour legend paints with CPU copies of the shader's maps: an opaque slice in high
// contrast (no blend with the background) shows the CPU colour of its speed ratio, and the
// pressure colouring the CPU colour of its Cp.
TEST_F(SliceRendererTest, TheLegendsCpuPalettesMatchTheShaders) {
    const auto byte = [](float c) { return static_cast<int>(std::clamp(c, 0.0f, 1.0f) * 255.0f); };
    for (std::uint32_t palette = 1; palette <= 6; ++palette) {
        for (const float ratio : {0.1f, 0.325f, 0.45f, 0.65f, 0.8f, 0.975f, 1.05f, 1.2f, 1.5f}) {
            const float speed = half_bits_to_float(float_to_half_bits(ratio * kU));
            const std::vector<ModelLevelView> levels{make_level(uniform_level(speed))};
            SliceUniform u = identity_slice(kCubeCenter, 1);
            u.params = {kU, static_cast<float>(palette), 1.0f, 1.0f};
            const Rgb got = pixel(render(u, levels), 32, 16, 16);
            const auto want = speed_colour(palette, speed / kU);
            expect_rgb_near(got, {byte(want[0]), byte(want[1]), byte(want[2])},
                            "palette " + std::to_string(palette) + " at ratio " + std::to_string(ratio));
        }
    }
    for (std::uint32_t palette = 0; palette <= 2; ++palette) {
        for (const float cp : {-2.5f, -1.6f, -1.0f, -0.7f, -0.2f, 0.0f, 0.3f, 0.5f, 0.75f, 1.2f}) {
            const float stored = half_bits_to_float(float_to_half_bits(cp * 1.5f * kU * kU));
            const std::vector<ModelLevelView> levels{make_level(uniform_level(kU, stored))};
            SliceUniform u = identity_slice(kCubeCenter, 1);
            u.params = {kU, static_cast<float>(palette), 0.0f, 1.0f};
            u.flags[2] = 1;
            const Rgb got = pixel(render(u, levels), 32, 16, 16);
            const auto want = pressure_colour(palette, ((1.0f + stored) - 1.0f) / (1.5f * kU * kU));
            expect_rgb_near(got, {byte(want[0]), byte(want[1]), byte(want[2])},
                            "pressure palette " + std::to_string(palette) + " at Cp " + std::to_string(cp));
        }
    }
}

TEST_F(SliceRendererTest, EveryMaskFormReadsTheSameSolidCells) {
    // Pixel (x, y) sits at cell ((x + 0.5) / 4, 8 − (y + 0.5) / 4).
    const std::vector<std::uint8_t> reference = render(identity_slice(kCubeCenter, 1), {make_level(block_level(MaskForm::Plain, kU))});
    // Inside the block (cell 3.6, 4.4): all eight neighbours solid, nothing drawn.
    EXPECT_EQ(pixel(reference, 32, 14, 14), kBackgroundBytes);
    // Beside it (cell 1.6, 4.4) the solid cells' stored speed does not count.
    expect_rgb_near(pixel(reference, 32, 6, 14), {39, 117, 155}, "beside the solid block");
    for (const MaskForm form : {MaskForm::M08, MaskForm::M01, MaskForm::M16, MaskForm::M32}) {
        const auto bytes = render(identity_slice(kCubeCenter, 1), {make_level(block_level(form, kU))});
        EXPECT_EQ(bytes, reference) << "mask form " << static_cast<int>(form);
    }
}

TEST_F(SliceRendererTest, SolidCellsShowAsStripesWhenAsked) {
    for (const MaskForm form : {MaskForm::M08, MaskForm::Plain}) {
        SliceUniform u = identity_slice(kCubeCenter, 1);
        u.domain_min[3] = 1.0f;
        u.trails[3] = 2.0f;  // stripes every 0.14 of x + y + z
        const auto bytes = render(u, {make_level(block_level(form, kU))});
        bool light = false, dark = false;
        // The block covers pixels 8..19 across and 12..23 down.
        for (std::uint32_t y = 13; y < 24; ++y)
            for (std::uint32_t x = 9; x < 19; ++x) {
                const Rgb p = pixel(bytes, 32, x, y);
                const bool is_light = std::abs(p[0] - 147) <= 1 && std::abs(p[1] - 154) <= 1 && std::abs(p[2] - 165) <= 1;
                const bool is_dark = std::abs(p[0] - 99) <= 1 && std::abs(p[1] - 106) <= 1 && std::abs(p[2] - 118) <= 1;
                light |= is_light;
                dark |= is_dark;
            }
        EXPECT_TRUE(light && dark) << "both stripe colours inside the solid block";
        expect_rgb_near(pixel(bytes, 32, 2, 2), {39, 117, 155}, "fluid away from the block");
    }
}

// The speed ratio a Smoke-palette pixel shows: grey t = v / 1.3 at weight 0.8.
double smoke_speed(const Rgb& p) { return 1.3 * (p[0] - 0.2 * 11.0) / (0.8 * 255.0); }

TEST_F(SliceRendererTest, TheSliceFadesFromTheCoarseIntoTheFineLevel) {
    // Coarse 24 × 16 × 24 cells at half the free-stream speed; a fine level (2 cells per coarse
    // cell, 32 × 16 × 32) at the full speed from x = origin, y = 0, z = 4. The target's middle
    // row runs along x at coarse y = 2.5, z = 12: four pixels a coarse cell.
    for (const double origin_x : {4.0, 0.0}) {
        LevelSpec coarse = uniform_level(0.5f * kU);
        coarse.dims = {24, 16, 24};
        LevelSpec fine = uniform_level(kU);
        fine.dims = {32, 16, 32};
        fine.origin = {origin_x, 0.0, 4.0};
        fine.scale = 2;
        SliceUniform u = identity_slice({12.0f, 4.0f, 6.0f, 1.0f / 12.0f}, 2);
        u.params[1] = 6.0f;
        u.levels[0] = {{0, 0, 0, 1}, {24, 16, 24, 0}};
        u.levels[1] = {{static_cast<float>(origin_x), 0, 4, 2}, {32, 16, 32, 0}};
        const auto bytes = render(u, {make_level(coarse), make_level(fine)}, {}, {true, false, 96, 8});
        for (std::uint32_t x = 0; x < 96; ++x) {
            const double fx = ((x + 0.5) / 4.0 - origin_x) * 2.0;  // fine cells
            double expected = 0.5;
            if (fx >= 0.0 && fx < 32.0) {
                // Distance to the nearest face that fades: the upper faces (y 11 cells away),
                // the lower z face (16 away) and the lower x face only inside the domain.
                double m = std::min({32.0 - fx, 11.0, 16.0});
                if (origin_x > 0.01) m = std::min(m, fx);
                const double e = std::clamp((m - 1.0) / 6.0, 0.0, 1.0);
                expected = 0.5 + 0.5 * e * e * (3.0 - 2.0 * e);
            }
            EXPECT_NEAR(smoke_speed(pixel(bytes, 96, x, 4)), expected, 0.012)
                << "fine level from x = " << origin_x << ", pixel " << x << " (fine x " << fx << ")";
        }
    }
}

TEST_F(SliceRendererTest, BelowTheSymmetryPlaneTheSliceMirrorsTheStoredHalf) {
    // A horizontal slice seen from below the grid: screen x is world x, screen y world z.
    // The stored half (z ≥ 0) gets faster with z.
    LevelSpec level = uniform_level(kU);
    level.field = [](std::uint32_t, std::uint32_t, std::uint32_t k) {
        return packed(kU * (0.3f + 0.1f * static_cast<float>(k)), 0.0f, 0.0f, 0.0f);
    };
    SliceUniform u = identity_slice({4.0f, 4.0f, 0.0f, 0.25f}, 1);
    u.view_proj = {1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.5f, 1};
    u.corners = {{{-1, 0, -1, 1}, {1, 0, -1, 1}, {1, 0, 1, 1}, {-1, 0, 1, 1}}};
    u.params[1] = 6.0f;
    u.flags[1] = 1;
    const auto bytes = render(u, {make_level(level)});
    for (std::uint32_t y = 0; y < 16; ++y)
        for (std::uint32_t x = 0; x < 32; x += 5)
            expect_rgb_near(pixel(bytes, 32, x, y), pixel(bytes, 32, x, 31 - y),
                            "row " + std::to_string(y) + ", column " + std::to_string(x));
    EXPECT_GT(pixel(bytes, 32, 16, 0)[0], pixel(bytes, 32, 16, 15)[0] + 20) << "the stored field varies with z";
}

TEST_F(SliceRendererTest, TheFloorIsDrawnFromAboveOnly) {
    // The floor at height 0 seen straight from above (screen up = −z) or from below (screen
    // up = z); grid lines every reference length, at world x and z = ±0.5.
    struct Case {
        const char* name;
        float screen_y_per_z;
        bool drawn;
    };
    const std::vector<ModelLevelView> levels{make_level(uniform_level(kU))};
    for (const Case c : {Case{"from above", -1.0f, true}, Case{"from below", 1.0f, false}}) {
        SliceUniform u = identity_slice({0.5f, 0.0f, 0.5f, 1.0f}, 1);
        u.view_proj = {1, 0, 0, 0, 0, 0, 0, 0, 0, c.screen_y_per_z, 0, 0, 0, 0, 0.5f, 1};
        u.floor = {-1.0f, 1.0f, -1.0f, 1.0f};
        u.colour = {1.0f, 1.0f, 0.0f, 0.0f};
        u.trails[3] = 1.0f;
        const auto bytes = render(u, levels, {}, {false, true, 32, 32});
        if (!c.drawn) {
            for (std::uint32_t y = 0; y < 32; y += 3)
                for (std::uint32_t x = 0; x < 32; x += 3) EXPECT_EQ(pixel(bytes, 32, x, y), kBackgroundBytes) << c.name;
            continue;
        }
        expect_rgb_near(pixel(bytes, 32, 16, 16), {26, 33, 47}, "between the lines");
        expect_rgb_near(pixel(bytes, 32, 12, 12), {26, 33, 47}, "between the lines");
        expect_rgb_near(pixel(bytes, 32, 23, 12), {48, 55, 69}, "on the line x = 0.5");
    }
}

TEST_F(SliceRendererTest, TheBindGroupTakesEachLevelsFieldCopyAndFillsMissingLevels) {
    LevelSpec tiny = uniform_level(kU);
    tiny.dims = {2, 2, 2};
    std::vector<ModelLevelView> nine;
    for (int k = 0; k < 9; ++k) nine.push_back(make_level(tiny));
    const auto buffer_at = [](const std::vector<gpu::BindGroupEntry>& entries, std::uint32_t binding) {
        for (const auto& e : entries)
            if (e.binding == binding) return std::get<gpu::BufferBinding>(e.resource).buffer;
        return gpu::Buffer{};
    };
    struct Case {
        const char* name;
        std::size_t levels;
        std::vector<std::uint8_t> parities;
    };
    const Case cases[] = {
        {"single grid", 1, {0}},
        {"three levels, level 2 on its second copy", 3, {0, 0, 1}},
        {"nine levels", 9, {1, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const std::span<const ModelLevelView> levels(nine.data(), c.levels);
        const auto entries = slice_bind_group_entries(renderer(), levels, c.parities);
        ASSERT_EQ(entries.size(), 15u) << c.name;
        EXPECT_EQ(buffer_at(entries, 0), renderer().uniform) << c.name;
        for (std::uint32_t k = 0; k < 7; ++k) {
            const bool present = k < c.levels;
            EXPECT_EQ(buffer_at(entries, 1 + 2 * k), present ? nine[k].fields[c.parities[k]] : renderer().unused_level)
                << c.name << ", field of level " << k;
            EXPECT_EQ(buffer_at(entries, 2 + 2 * k), present ? nine[k].mask : renderer().unused_level)
                << c.name << ", mask of level " << k;
        }
        gpu_->device.push_error_scope(gpu::ErrorFilter::Validation);
        EXPECT_TRUE(slice_bind_group(renderer(), gpu_->device, levels, c.parities).valid()) << c.name;
        auto error = gpu_->device.pop_error_scope();
        EXPECT_FALSE(error.has_value()) << c.name << ": " << error->message;
    }
}

// A one-level source of 8³ cells of 0.01 m with the model at the centre, D = 4 cells.
ModelViews cube_source(ModelLevelView level) {
    ModelViews v;
    v.levels = {std::move(level)};
    v.center = {4.0, 4.0, 4.0};
    v.cells_per_reference_length = 4.0;
    v.cell_size = 0.01;
    v.lattice_inflow_velocity = kU;
    v.coarse_dims = {8, 8, 8};
    return v;
}

// The smoke's fade into the Flow 2 mean: the live field's group is built once and kept while
// its key and buffers stay, the pass runs until the blend reaches 0.999, and the group goes
// outside the smoke view or when the live batch's levels do not match the mean's.
TEST_F(SliceRendererTest, TheSmokeFadeKeepsItsLiveGroupUntilTheBlendIsDone) {
    const ModelViews live = cube_source(make_level(uniform_level(kU)));
    const ModelViews mean = cube_source(make_level(uniform_level(kU)));
    ViewRenderer& r = renderer();
    Settings smoke;
    smoke.view_mode.set("smoke");
    smoke.particle_flow.set("early");
    const SliceSource source{&mean, 9, 0};
    const auto fade = [&](std::uint64_t step, double blend) { return SmokeFade{&live, 4, step, blend}; };

    r.run_smoke_colour = false;
    EXPECT_DOUBLE_EQ(use_smoke_fade(r, gpu_->device, source, smoke, fade(2, 0.25)), 0.25);
    ASSERT_TRUE(r.smoke_colour_slot);
    EXPECT_TRUE(r.run_smoke_colour);
    const gpu::BindGroup first = r.smoke_colour_slot->group;
    EXPECT_EQ(r.smoke_colour_slot->buffers[0], live.levels[0].fields[0]);
    use_smoke_fade(r, gpu_->device, source, smoke, fade(4, 0.5));  // the same copy: kept
    EXPECT_TRUE(r.smoke_colour_slot->group == first);
    use_smoke_fade(r, gpu_->device, source, smoke, fade(5, 0.5));  // an odd step: the other copy
    EXPECT_FALSE(r.smoke_colour_slot->group == first);
    EXPECT_EQ(r.smoke_colour_slot->buffers[0], live.levels[0].fields[1]);
    EXPECT_DOUBLE_EQ(use_smoke_fade(r, gpu_->device, source, smoke, fade(5, -0.5)), 0.0);

    struct Off {
        const char* name;
        const char* view;
        std::optional<SmokeFade> fade;
    };
    const ModelViews two_levels = [&] {
        ModelViews v = live;
        v.levels.push_back(live.levels[0]);
        return v;
    }();
    const Off off[] = {
        {"the blend is done", "smoke", fade(6, 0.999)},
        {"no fade", "smoke", std::nullopt},
        {"another view", "vortex", fade(6, 0.5)},
        {"levels differ", "smoke", SmokeFade{&two_levels, 4, 6, 0.5}},
    };
    for (const Off& o : off) {
        use_smoke_fade(r, gpu_->device, source, smoke, fade(2, 0.5));
        r.run_smoke_colour = false;
        Settings settings = smoke;
        settings.view_mode.set(o.view);
        EXPECT_DOUBLE_EQ(use_smoke_fade(r, gpu_->device, source, settings, o.fade), 1.0) << o.name;
        EXPECT_FALSE(r.smoke_colour_slot) << o.name;
        EXPECT_FALSE(r.run_smoke_colour) << o.name;
    }
}

TEST_F(SliceRendererTest, BindGroupsAreKeptForTwoSourcesAndRebuiltForOtherBuffers) {
    const ModelViews a = cube_source(make_level(uniform_level(kU)));
    const ModelViews b = cube_source(make_level(uniform_level(kU)));
    ViewRenderer& r = renderer();
    const auto& slots = r.slice_groups;
    const auto keys = [&] {
        return std::pair{slots[0] ? std::optional(slots[0]->key) : std::nullopt,
                         slots[1] ? std::optional(slots[1]->key) : std::nullopt};
    };
    use_slice_group(r, gpu_->device, {&a, 1, 0});
    const gpu::BindGroup first = slots[0]->group;
    use_slice_group(r, gpu_->device, {&a, 1, 2});  // an even step reads the same copy
    EXPECT_TRUE(slots[0]->group == first);
    EXPECT_EQ(keys(), std::pair(std::optional<std::uint64_t>(1), std::optional<std::uint64_t>()));
    // Another source and back: both groups are kept and swapped, none is rebuilt.
    use_slice_group(r, gpu_->device, {&b, 2, 0});
    const gpu::BindGroup second = slots[0]->group;
    EXPECT_EQ(keys(), std::pair(std::optional<std::uint64_t>(2), std::optional<std::uint64_t>(1)));
    use_slice_group(r, gpu_->device, {&a, 1, 0});
    EXPECT_TRUE(slots[0]->group == first);
    EXPECT_TRUE(slots[1]->group == second);
    // An odd step reads the coarse level's second copy: a new group; the older slot goes.
    use_slice_group(r, gpu_->device, {&a, 1, 3});
    EXPECT_FALSE(slots[0]->group == first);
    EXPECT_TRUE(slots[1]->group == first);
    EXPECT_EQ(slots[0]->buffers[0], a.levels[0].fields[1]);
    // A frame without a source empties the cache.
    Settings settings;
    update_slice_view(r, gpu_->device, gpu_->queue, std::nullopt, settings, {});
    EXPECT_FALSE(slots[0] || slots[1]);
}

TEST_F(SliceRendererTest, TheSliceViewDrawsNoSliceOutsideTheDomain) {
    const ModelViews v = cube_source(make_level(uniform_level(kU)));
    ViewRenderer& r = renderer();
    Settings settings;
    settings.view_mode.set("slice");
    settings.plane.set("1");
    for (const auto& [position, drawn] : {std::pair{1.0, true}, {5.0, false}}) {
        r.slice_mode = !drawn;
        settings.position = position;  // 1 D = 4 cells up; 5 D is above the 8-cell tunnel
        update_slice_view(r, gpu_->device, gpu_->queue, SliceSource{&v, 1, 0}, settings, {});
        EXPECT_EQ(r.slice_mode, drawn) << "position " << position;
        EXPECT_TRUE(r.slice_group() != nullptr);
    }
    r.slice_groups = {};
}

}  // namespace
}  // namespace kestrum::test
