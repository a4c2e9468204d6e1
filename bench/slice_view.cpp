// Frame time of the slice view at 1600 × 950 with four samples a pixel: a single-grid Fast
// run of the sample car (about 2 million cells unless told otherwise) is built and stepped
// once for a published field, then each frame fills the slice uniform, draws the slice depth,
// the floor and the slice, resolves, and waits for the GPU. Prints the time per frame.
// `bench_slice_view [cells along the car, 24] [frames] smoke|lines` draws the smoke (8192
// particles, trail 24, thickness 0.35, 8 steps a frame) or the streamlines (10 × 10, width 2,
// traced again every frame) instead, and splits the frame into its compute passes and its 3D
// pass; the first frame's split is printed on its own.
// `bench_slice_view [cells] [frames] vortex` draws the vortex particles (8 steps a frame) at
// the default count (223,607) and at 1,000,000, each frame with the program's panels drawn
// over the view, and splits the frame into the vortex pass, the 3D pass and the GUI pass.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <imgui.h>

#include "amr/model_advance.hpp"
#include "amr/single_grid_model.hpp"
#include "app/panels/panels.hpp"
#include "app/panels/top_bar.hpp"
#include "app/shell/app_state.hpp"
#include "app/view/gui_renderer.hpp"
#include "app/view/slice.hpp"
#include "app/view/slice_frame.hpp"
#include "app/view/view_pass.hpp"
#include "gpu/gpu.hpp"
#include "lbm/d3q19_model.hpp"
#include "lbm/d3q19_model_step.hpp"
#include "support/bench_gpu.hpp"
#include "support/tunnel_run.hpp"
#include "shared/fixture_paths.hpp"

namespace {

using namespace kestrum;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 1600;
constexpr std::uint32_t kHeight = 950;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using Gpu = bench::BenchGpu;

// The sample car in the program's default tunnel, `cells_across` cells along its length.
std::expected<std::unique_ptr<D3q19Model>, std::string> build_car_run(const Gpu& gpu, double cells_across) {
    bench::TunnelRunOptions options;
    options.model = kestrum::test::assets_dir() + "/car.stl";
    options.cells_across = cells_across;
    auto run = bench::default_tunnel_run(options);
    if (!run) return std::unexpected(run.error());
    return build_d3q19_model(std::nullopt, std::nullopt, gpu.device, gpu.queue, run->settings, run->setup, nullptr,
                             true, SolverMode::Fast);
}

}  // namespace

int main(int argc, char** argv) {
    setenv("LP_NUM_THREADS", "32", 0);
    // Cells along the car's length; 24 gives about two million cells in the default tunnel.
    const double cells_across = argc > 1 ? std::atof(argv[1]) : 24.0;
    const int frames = argc > 2 ? std::atoi(argv[2]) : 20;
    const std::string mode = argc > 3 ? argv[3] : "slice";
    auto gpu = bench::open_bench_gpu("slice view bench", std::array{gpu::Feature::ShaderF16});
    if (!gpu) {
        fmt::print(stderr, "no GPU device\n");
        return 1;
    }
    const auto build_start = Clock::now();
    auto built = build_car_run(*gpu, cells_across);
    if (!built) {
        fmt::print(stderr, "build: {}\n", built.error());
        return 1;
    }
    D3q19Model& model = **built;  // stays with the run below
    if (auto stepped = step_uniform_model(model, 2); !stepped) {
        fmt::print(stderr, "step: {}\n", stepped.error());
        return 1;
    }
    fmt::print("run: {} x {} x {} = {} cells, built and stepped in {:.2f} s\n", model.dims.nx, model.dims.ny,
               model.dims.nz, model.cells, seconds_since(build_start));

    const FastMidModel run{std::move(*built)};
    const ModelViews views = model_level_views(run);
    const auto format = gpu::TextureFormat::Rgba8Unorm;
    const auto renderer_start = Clock::now();
    auto renderer = create_view_pipelines(gpu->device, format);
    fmt::print("renderer: {:.2f} s\n", seconds_since(renderer_start));

    Settings settings;
    settings.view_mode.set(mode);
    settings.plane.set("0");
    settings.position = views.center[2] / views.cells_per_reference_length;
    SliceFrame frame;
    frame.width = kWidth;
    frame.height = kHeight;
    const double length = views.cells_per_reference_length * views.cell_size;
    frame.camera.distance = static_cast<float>(3.0 * length);
    frame.camera.size = static_cast<float>(10.0 * length);
    // The smoke moves 8 steps a frame (an even count keeps the field copy), unsmoothed.
    frame.pacer.no_pacer = true;
    std::uint64_t shown_step = model.step;

    ViewTargets targets;
    ensure_view_targets(targets, gpu->device, kWidth, kHeight, format);
    gpu::TextureDescriptor resolved_descriptor;
    resolved_descriptor.label = "frame";
    resolved_descriptor.size = {kWidth, kHeight, 1};
    resolved_descriptor.format = format;
    resolved_descriptor.usage = gpu::TextureUsage::RENDER_ATTACHMENT;
    const auto resolved = gpu->device.create_texture(resolved_descriptor);

    // The program's panels over the view, as the vortex frames draw them.
    const bool vortex = mode == "vortex";
    AppState panels = default_app_state();
    std::optional<GuiRenderer> gui;
    if (vortex) {
        panels.gui = create_gui_context();
        setup_fonts(panels.gui.get());
        ImGui::GetIO().DisplaySize = ImVec2(float(kWidth), float(kHeight));
        gui.emplace(gpu->device, *ImGui::GetIO().Fonts, GuiRendererOptions{format, std::nullopt, 1, true});
    }

    double compute_seconds = 0.0;
    double view_seconds = 0.0;
    double gui_seconds = 0.0;
    const auto draw_gui = [&] {
        const auto gui_start = Clock::now();
        ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        top_bar(panels, 0);
        ImGui::EndFrame();
        ImGui::Render();
        const ImDrawData& draw_data = *ImGui::GetDrawData();
        gui->update_buffers(gpu->queue, draw_data);
        auto encoder = gpu->device.create_command_encoder();
        gpu::RenderPassColorAttachment colour;
        colour.view = resolved.create_view();
        colour.load_op = gpu::LoadOp::Load;
        colour.store_op = gpu::StoreOp::Store;
        auto pass = encoder.begin_render_pass({"UI panels", {colour}, std::nullopt});
        gui->render(pass, draw_data);
        pass.end();
        gpu->queue.submit(encoder.finish());
        (void)gpu->device.poll(gpu::Maintain::wait());
        gui_seconds += seconds_since(gui_start);
    };
    const auto draw_frame = [&] {
        shown_step += 8;
        ++renderer.pacing.lines_update_counter;
        frame.now = Clock::now();
        update_slice_view(renderer, gpu->device, gpu->queue, SliceSource{&views, 1, shown_step}, settings, frame);
        const auto compute_start = Clock::now();
        auto compute = gpu->device.create_command_encoder();
        record_vortex_pass(compute, renderer);
        record_particle_passes(compute, renderer);
        gpu->queue.submit(compute.finish());
        (void)gpu->device.poll(gpu::Maintain::wait());
        compute_seconds += seconds_since(compute_start);
        const auto view_start = Clock::now();
        auto encoder = gpu->device.create_command_encoder();
        auto pass = encoder.begin_render_pass(
            {"UI 3D view",
             {gpu::RenderPassColorAttachment{targets.colour.create_view(), resolved.create_view(), gpu::LoadOp::Clear,
                                             gpu::StoreOp::Discard, gpu::Color{11 / 255.0, 18 / 255.0, 32 / 255.0, 1}}},
             gpu::RenderPassDepthStencilAttachment{targets.depth.create_view()}});
        draw_slice_module(pass, renderer);
        pass.end();
        gpu->queue.submit(encoder.finish());
        (void)gpu->device.poll(gpu::Maintain::wait());
        view_seconds += seconds_since(view_start);
        if (vortex) draw_gui();
    };
    const auto measure = [&] {
        // The first frame compiles what is left and builds the bind group: the driver compiles
        // the particle kernel on its first dispatch (the whole of it with MESA_SHADER_CACHE_DISABLE
        // set, else only when its cache lacks it).
        draw_frame();
        fmt::print("first frame: compute passes {:.0f} ms, 3D pass {:.0f} ms\n", compute_seconds * 1000.0,
                   view_seconds * 1000.0);
        compute_seconds = view_seconds = gui_seconds = 0.0;
        const auto start = Clock::now();
        for (int i = 0; i < frames; ++i) draw_frame();
        const double per_frame = seconds_since(start) / frames;
        fmt::print("{} view at {} x {}: {:.1f} ms a frame over {} frames ({:.1f} frames/s), {} cells\n", mode, kWidth,
                   kHeight, per_frame * 1000.0, frames, 1.0 / per_frame, model.cells);
        if (vortex) {
            fmt::print("  vortex pass {:.1f} ms, 3D pass {:.1f} ms, GUI pass {:.1f} ms a frame ({} vortex particles)\n",
                       compute_seconds * 1000.0 / frames, view_seconds * 1000.0 / frames,
                       gui_seconds * 1000.0 / frames, renderer.vortex_view.count);
        } else {
            fmt::print("  compute passes {:.1f} ms, 3D pass {:.1f} ms a frame ({} particles)\n",
                       compute_seconds * 1000.0 / frames, view_seconds * 1000.0 / frames, renderer.particle_count);
        }
    };
    if (!vortex) {
        measure();
        return 0;
    }
    for (const double count : {0.5, 1.0}) {
        settings.vortex_count = count;
        measure();
    }
    return 0;
}
