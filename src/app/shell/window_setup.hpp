#pragma once
// The window and everything that draws into it, opened on the first resume of the event
// loop: the window, the backend and adapter, one device or a device pair, the GPU's
// memory figures and description, the seeded solver rates, the pipeline cache, the
// surface with its frame limit, and the GUI's window integration and renderer.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/app_state.hpp"
#include "app/sim/dual_device.hpp"
#include "app/view/gui_renderer.hpp"
#include "app/view/view_domain.hpp"
#include "app/view/view_pass.hpp"
#include "gpu/gpu.hpp"
#include "platform/window.hpp"

namespace kestrum {

class GuiWindow;

// The window side's GPU objects, absent until the set-up succeeds.
struct WindowGraphics {
    gpu::Instance instance{};
    gpu::Surface surface{};
    gpu::Device view_device{};
    gpu::Queue view_queue{};
    std::shared_ptr<GpuDevices> devices{};
    gpu::SurfaceConfiguration surface_config{};
    bool surface_configured = false;  // the last configuration succeeded
    std::unique_ptr<GuiWindow> gui_window{};
    std::optional<GuiRenderer> gui_renderer{};
    ViewTargets view_targets{};  // of the 3D view; the first frame makes them
    std::optional<ViewDomain> floor_domain{};  // the tunnel whose floor the model view draws
    // The last frame's submission: the next frame waits for it before submitting its own.
    std::optional<gpu::SubmissionIndex> last_frame_submission{};

    WindowGraphics();
    ~WindowGraphics();
    WindowGraphics(const WindowGraphics&) = delete;
    WindowGraphics& operator=(const WindowGraphics&) = delete;
};

// Opens the window and its GPU into the state; on failure the one-line error, with
// everything made so far released.
std::expected<void, std::string> setup_window_gpu(AppState& state);

// The side of the small window icon for a display scale: round(16 × scale) below 18
// gives 16, below 22 gives 20, below 26 gives 24, below 30 gives 28, else 32.
std::uint32_t small_icon_size(double scale_factor);

// The logo mark as an RGBA icon of side `size`.
platform::IconImage logo_icon(std::uint32_t size);

enum class DualMode { One, Required, Auto };

// KESTRUM_DUAL, ASCII letters lower-cased: "dual", "on" or "1" require two devices,
// "auto" tries them; anything else (unset, empty, not valid UTF-8) is one device.
DualMode dual_mode(const char* value);

// The adapter's features that the program uses when present: pipeline caches, shader-f16,
// and with `gpu_time` (KESTRUM_GPU_TIME set) the timestamp queries.
gpu::Features requested_features(gpu::Features adapter, bool gpu_time);

// KESTRUM_MEMHINT: exactly "perf" favours speed over memory, anything else (unset too)
// memory. In the GPU layer the hint sets how much staging memory of finished writes the
// devices keep for the next ones.
gpu::MemoryHint memory_hint(const char* value);

// The adapter's own limits with the storage-binding and buffer sizes capped at 2 GiB.
gpu::Limits requested_limits(const gpu::Limits& adapter);

// Whether the adapter can give the two-device pair: the solver's compute family (the
// lowest compute family without graphics), or the error text why not.
std::expected<std::uint32_t, std::string> check_device_pair(const gpu::Adapter& adapter, gpu::Features features,
                                                            const gpu::Limits& limits);

// The Vulkan pair on one VkDevice: the view's device through the queue-family hook, the
// solver's a second device over it on `compute_family`; mode 1 with both families.
std::expected<std::shared_ptr<GpuDevices>, std::string> open_device_pair(const gpu::Adapter& adapter,
                                                                         const gpu::DeviceDescriptor& descriptor,
                                                                         std::uint32_t compute_family);

// "kestrum devices: {layout}", the set-up's record of the device layout.
std::string devices_line(const GpuDevices& devices);

// The folder of the pipeline cache: LOCALAPPDATA, else the XDG data folder, joined with
// kestrum/pipeline-cache; none without either.
std::optional<std::filesystem::path> pipeline_cache_folder();

// "kestrum pipeline cache: {file} ({new | size})" for the data read.
std::string pipeline_cache_line(const std::filesystem::path& file, std::size_t bytes);

// Creates the cache folder on first use, every missing level owner-only (mode 0700). An
// error when it cannot be made or its place holds anything but a real folder (a link to a
// folder does not count); a folder that exists is left as it is.
std::expected<void, std::string> prepare_cache_folder(const std::filesystem::path& folder);

// The caches of compiled GPU code, before the first Vulkan instance: the pipeline-cache
// folder is created when missing and the driver's own shader cache is pointed into its
// "driver" folder, so that a second run compiles neither our shaders nor the driver's
// code again. Nothing happens with KESTRUM_NO_PIPELINE_CACHE set or without a folder.
void prepare_gpu_caches();

}  // namespace kestrum
