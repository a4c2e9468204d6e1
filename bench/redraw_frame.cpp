// The window's whole frame at 1600 × 950 with the sample car: the view preparation, the
// "UI 3D view" pass (model and floor, 4× multisampled, resolved), the "UI panels" pass and
// the submission, drawn off-screen as a hidden window draws it and waited for on the GPU.
// Counters: frames per second, and the CPU time of the frame against the wait for the GPU;
// the variants without the floor and without the model show what each draw costs.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <chrono>
#include <memory>

#include "app/panels/panels.hpp"
#include "app/project/model_import.hpp"
#include "app/shell/redraw_frame.hpp"
#include "app/shell/window_setup.hpp"
#include "gpu/gpu.hpp"
#include "shared/fixture_paths.hpp"

namespace {

using namespace kestrum;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 1600;
constexpr std::uint32_t kHeight = 950;
constexpr gpu::TextureFormat kFormat = gpu::TextureFormat::Bgra8UnormSrgb;

struct Bench {
    gpu::Device device;
    gpu::Queue queue;
    AppState state = default_app_state();
};

std::unique_ptr<Bench> open_bench(benchmark::State& st) {
    auto instance = gpu::Instance::create();
    if (!instance) {
        st.SkipWithError("no GPU instance");
        return nullptr;
    }
    auto adapter = instance->request_adapter({});
    if (!adapter) {
        st.SkipWithError("no GPU adapter");
        return nullptr;
    }
    auto device = adapter->request_device({});
    if (!device) {
        st.SkipWithError("no GPU device");
        return nullptr;
    }
    auto b = std::make_unique<Bench>();
    b->device = *device;
    b->queue = device->queue();
    AppState& s = b->state;
    s.gui = create_gui_context();
    setup_fonts(s.gui.get());
    auto graphics = std::make_shared<WindowGraphics>();
    graphics->view_device = b->device;
    graphics->view_queue = b->queue;
    graphics->surface_config.width = kWidth;
    graphics->surface_config.height = kHeight;
    graphics->surface_config.format = kFormat;
    graphics->gui_renderer.emplace(b->device, *ImGui::GetIO().Fonts, GuiRendererOptions{kFormat, std::nullopt, 1, true});
    s.graphics = graphics;
    s.model_view = ModelView{b->device, b->queue, create_model_pipelines(b->device, kFormat), {}, 0};
    s.hidden = true;
    s.settings.unit.set("1");
    import_model_file(s, kestrum::test::assets_dir() + "/car.stl", false);
    if (!s.scene_source) {
        st.SkipWithError(s.scene_status.c_str());
        return nullptr;
    }
    return b;
}

// Argument 0: the whole frame; 1: without the floor; 2: without the model and the floor
// (clear, resolve and the GUI pass alone).
void BM_RedrawFrame(benchmark::State& st) {
    auto b = open_bench(st);
    if (!b) return;
    if (st.range(0) >= 1) b->state.settings.floor.set("0");
    if (st.range(0) >= 2) b->state.settings.model.set("0");
    // The first frame plans the tunnel and builds the targets.
    redraw_frame(b->state);
    (void)b->device.poll(gpu::Maintain::wait());
    double cpu_s = 0.0, gpu_s = 0.0;
    for (auto _ : st) {
        const auto t0 = Clock::now();
        redraw_frame(b->state);
        const auto t1 = Clock::now();
        (void)b->device.poll(gpu::Maintain::wait());
        const auto t2 = Clock::now();
        cpu_s += std::chrono::duration<double>(t1 - t0).count();
        gpu_s += std::chrono::duration<double>(t2 - t1).count();
    }
    const double frames = static_cast<double>(st.iterations());
    st.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    st.counters["cpu_ms"] = 1000.0 * cpu_s / frames;
    st.counters["gpu_wait_ms"] = 1000.0 * gpu_s / frames;
    drop_app_state(b->state);
}
BENCHMARK(BM_RedrawFrame)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
