/*
 * Opens the window, brings up the GPU behind it and then loads whatever the command line asked
 * for. Small helpers each settle one question, such as the features to request or where the cache
 * lives, and setup_window_gpu chains them, returning a one-line error at the first step that
 * fails. The order is part of the contract: cache folders come before the backend choice and the
 * instance, the device before the pipeline cache and the surface, and the surface format before
 * the GUI renderer and the model pipelines. The window and the graphics move into the state only
 * after the last step that can return an error, so an early return simply drops the locals.
 */
#include "app/shell/window_setup.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "app/panels/panels.hpp"
#include "app/project/model_import.hpp"
#include "app/project/open_project.hpp"
#include "app/project/settings_file.hpp"
#include "app/record/open_recording.hpp"
#include "app/record/temp_recordings.hpp"
#include "app/shell/automation_outputs.hpp"
#include "app/shell/backend_choice.hpp"
#include "app/shell/gpu_setup.hpp"
#include "app/shell/gui_window.hpp"
#include "app/shell/main_window_options.hpp"
#include "app/shell/vram.hpp"
#include "app/shell/window_surface.hpp"
#include "app/sim/solver_rates.hpp"
#include "core/console_output.hpp"
#include "core/diagnostic_logs.hpp"
#include "core/utf8.hpp"
#include "gpu/pipeline_cache_store.hpp"
#include "gpu/software_driver.hpp"
#include "gpu/vulkan/native_access.hpp"
#include "lbm/pop_f32.hpp"
#include "platform/environment.hpp"
#include "platform/private_files.hpp"

namespace kestrum {
namespace {

// `--project` at start-up. A run that ends by itself and cannot open its project has nothing
// to do: it ends as a model that cannot be read does, instead of writing outputs of an empty
// scene and reporting success.
void open_startup_project(AppState& state) {
    // Only a run that ends by itself turns the error into a failed start. Otherwise the start goes
    // on with whatever open_command_line_project left in the state.
    auto opened = open_command_line_project(state);
    if (!opened && ends_by_itself(state)) fail_startup_open(state, std::move(opened.error()));
}

// `--open-recording` at start-up: a recording that cannot be opened ends the run with the
// reason as its exit error. The frame ends it the same way when the recording does not fit
// the grid its project builds.
void open_startup_recording(AppState& state) {
    // open_recording answers with a bool alone, and the reason is read from status_message, so
    // nothing may overwrite that text between the two calls.
    if (!state.recording_path) return;
    if (open_recording(state, std::filesystem::path(*state.recording_path))) return;
    end_unattended_run(state, state.status_message);
}

// 2^31 bytes, one more than the largest signed 32-bit value. requested_limits uses it as an upper
// bound for both buffer sizes.
constexpr std::uint64_t kTwoGiB = 2147483648ull;

// The name of a pipeline-cache file: the GPU interface's Vulkan prefix and the PCI IDs.
constexpr std::string_view kCacheFilePrefix = "vulkan_pipeline_cache_";

// Passes a creation error on unchanged. The small icon follows the display scale: at 1.5 it is 24
// pixels wide, offered beside the fixed one of 64.
std::expected<platform::Window, std::string> open_window(const AppState& state) {
    auto window = platform::Window::create(main_window_options(state));
    if (!window) return window;
    // The window system picks the size it needs from the list.
    window->set_icons({logo_icon(small_icon_size(window->scale_factor())), logo_icon(64)});
    return window;
}

// Keeps the instance and the surface together with the adapter chosen for them, because the
// surface is configured later against this same adapter.
struct FoundAdapter {
    gpu::Instance instance;
    gpu::Surface surface;
    gpu::Adapter adapter;
};

// The first backend set that gives an adapter able to present to the window. This build
// has Vulkan alone: a set without it finds nothing.
std::optional<FoundAdapter> find_adapter(const std::vector<BackendSet>& order, const platform::Window& window) {
    // A failure at any stage moves on to the next set, and the instance and surface of the failed
    // try are dropped at the end of its pass. The result is empty only when no set got through all
    // three stages.
    for (const BackendSet set : order) {
        if (!(set & Backend::VULKAN)) continue;
        auto instance = gpu::Instance::create();
        if (!instance) continue;
        auto surface = instance->create_surface(window);
        if (!surface) continue;
        // The surface is part of the request, so an adapter that cannot present to this window is
        // not chosen.
        auto adapter = instance->request_adapter({gpu::PowerPreference::HighPerformance, *surface});
        if (adapter) return FoundAdapter{std::move(*instance), std::move(*surface), std::move(*adapter)};
    }
    return std::nullopt;
}

// Mode One goes straight to the single device. In the other modes the pair is tried first:
// Required makes its failure final, while Auto opens one device and keeps the reason in
// fallback_reason.
std::expected<std::shared_ptr<GpuDevices>, std::string> open_devices(const gpu::Adapter& adapter,
                                                                     const gpu::DeviceDescriptor& descriptor,
                                                                     DualMode mode) {
    std::optional<std::string> fallback_reason;
    if (mode != DualMode::One) {
        // The lambda joins the check and the opening, so that either failure arrives as one error
        // and is handled in one place below.
        auto pair = [&]() -> std::expected<std::shared_ptr<GpuDevices>, std::string> {
            // required_limits is dereferenced without a test, so the caller must have set it;
            // setup_window_gpu does so before it calls open_devices.
            auto family = check_device_pair(adapter, descriptor.required_features, *descriptor.required_limits);
            if (!family) return std::unexpected(family.error());
            return open_device_pair(adapter, descriptor, *family);
        }();
        if (pair) return pair;
        if (mode == DualMode::Required) return std::unexpected(pair.error());
        fallback_reason = pair.error();
    }
    auto devices = std::make_shared<GpuDevices>();
    devices->adapter = adapter;
    devices->fallback_reason = std::move(fallback_reason);
    auto device = adapter.request_device(descriptor);
    if (!device) return std::unexpected(device.error());
    // With one device, the pair's solver device, solver queue and family numbers are not assigned,
    // so readers have to look at kind first.
    devices->kind = DeviceMode::OneDevice;
    devices->view_device = *device;
    devices->view_queue = device->queue();
    return devices;
}

// The same string is printed, stored in the state and handed to load_solver_rates, so a change of
// format reaches all three.
std::string describe_gpu(const gpu::AdapterInfo& info) {
    return fmt::format("{} ({}, driver {} {})", info.name, info.backend, info.driver, info.driver_info);
}

// Seeding is optional: without a settings folder nothing is loaded. The error_code overload makes
// an unreadable path count as no folder instead of throwing.
void seed_solver_rates(const std::string& description) {
    const auto folder = settings_dir();
    std::error_code error;
    if (!folder || !std::filesystem::is_directory(*folder, error)) return;
    load_solver_rates(*folder, description);
}

// Each unmet condition returns silently, and the run goes on without a stored cache. The folder is
// not created here; prepare_gpu_caches has had its chance to do so earlier in the set-up.
void open_pipeline_cache(const gpu::Device& device, const gpu::AdapterInfo& info) {
    if (!device.features().contains(gpu::Feature::PipelineCache)) return;
    if (platform::env_present("KESTRUM_NO_PIPELINE_CACHE") || info.backend != "Vulkan") return;
    const auto folder = pipeline_cache_folder();
    if (!folder) return;
    // A link to a folder does not count: the cache is written only into a real one.
    std::error_code error;
    // symlink_status describes the link itself and not its target. A status that cannot be read is
    // not a directory either, so both cases end here.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(*folder, error))) return;
    // The IDs keep the files of different GPU models apart: vendor 5 and device 7 give
    // vulkan_pipeline_cache_5_7.
    const std::filesystem::path file = *folder / fmt::format("{}{}_{}", kCacheFilePrefix, info.vendor, info.device);
    // Starts at 0, which pipeline_cache_line prints as "new".
    std::size_t bytes = 0;
    gpu::PipelineCache cache = gpu::load_pipeline_cache(device, file, &bytes);
    print_line(pipeline_cache_line(file, bytes));
    gpu::set_pipeline_cache(file, device, std::move(cache));
}

}  // namespace

// Defined here and not in the header, where GuiWindow is only declared: the unique_ptr to it needs
// the complete type.
WindowGraphics::WindowGraphics() = default;

// The GUI renderer and the window integration go before the devices and the surface.
WindowGraphics::~WindowGraphics() {
    // The body of a destructor runs before any member is destroyed, so this order holds however
    // the fields of the struct are arranged.
    gui_renderer.reset();
    gui_window.reset();
}

std::uint32_t small_icon_size(double scale_factor) {
    // The cap of 1e6 keeps the conversion to long in range even for an infinite scale, and a NaN
    // fails the comparison and becomes 0, which gives 16. For example, scale 1.25 gives 20 and
    // returns 20, while scale 1.1 gives 17.6, rounds to 18 and also returns 20.
    const double rounded = std::round(16.0 * scale_factor);
    const long s = rounded > 0.0 ? static_cast<long>(std::min(rounded, 1e6)) : 0;
    if (s < 18) return 16;
    if (s < 22) return 20;
    if (s < 26) return 24;
    if (s < 30) return 28;
    return 32;
}

platform::IconImage logo_icon(std::uint32_t size) {
    // A navy disc with a light streamline across it, drawn at the asked size.
    platform::IconImage image{size, size, std::vector<std::uint8_t>(std::size_t{size} * size * 4, 0)};
    const double r = size / 2.0;
    for (std::uint32_t y = 0; y < size; ++y) {
        for (std::uint32_t x = 0; x < size; ++x) {
            // Takes the centre of the pixel and scales it so that the disc has radius 1. At size
            // 16, r is 8, so column 0 maps to -0.9375 and column 15 to 0.9375.
            const double dx = (x + 0.5 - r) / r;
            const double dy = (y + 0.5 - r) / r;
            const double d = std::sqrt(dx * dx + dy * dy);
            if (d > 1.0) continue;
            // The vertical distance to a sine curve, in units of the radius. The limit of 0.14
            // makes the line reach about 4.5 pixels to each side at size 64, where r is 32.
            const double stream = std::abs(dy - 0.35 * std::sin(3.0 * dx));
            const bool line = stream < 0.14;
            // Rows follow each other without padding, four bytes a pixel: x = 2, y = 1 at size 16
            // starts at byte (16 + 2) * 4 = 72.
            std::uint8_t* p = &image.rgba[(std::size_t{y} * size + x) * 4];
            p[0] = line ? 192 : 22;
            p[1] = line ? 222 : 38;
            p[2] = line ? 255 : 64;
            p[3] = 255;
        }
    }
    return image;
}

DualMode dual_mode(const char* value) {
    if (!value || !is_valid_utf8(value)) return DualMode::One;
    std::string lower(value);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 would be where char is signed.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "ON" and "Dual" match after lower-casing, but "true" does not and ends as One, as does the
    // empty string that setup_window_gpu passes for an unset variable.
    if (lower == "dual" || lower == "on" || lower == "1") return DualMode::Required;
    if (lower == "auto") return DualMode::Auto;
    return DualMode::One;
}

// The mask at the end keeps only what the adapter has, since asking a device for an unsupported
// feature makes the request fail. An adapter without ShaderF16 thus still gets PipelineCache if it
// has that.
gpu::Features requested_features(gpu::Features adapter, bool gpu_time) {
    gpu::Features wanted;
    wanted.insert(gpu::Feature::PipelineCache).insert(gpu::Feature::ShaderF16);
    if (gpu_time) wanted.insert(gpu::Feature::TimestampQuery).insert(gpu::Feature::TimestampQueryInsideEncoders);
    return gpu::Features{adapter.bits & wanted.bits};
}

gpu::MemoryHint memory_hint(const char* value) {
    // The comparison is case-sensitive, unlike the one in dual_mode: "Perf" gives MemoryUsage. The
    // null test comes first, so an unset variable never reaches string_view.
    return value && std::string_view(value) == "perf" ? gpu::MemoryHint::Performance : gpu::MemoryHint::MemoryUsage;
}

gpu::Limits requested_limits(const gpu::Limits& adapter) {
    // Starting from the adapter's own values means the result can only be lower than what it
    // offers. A 4 GiB maximum becomes 2 GiB, and one of 1 GiB stays as it is.
    gpu::Limits limits = adapter;
    limits.max_storage_buffer_binding_size = std::min(limits.max_storage_buffer_binding_size, kTwoGiB);
    limits.max_buffer_size = std::min(limits.max_buffer_size, kTwoGiB);
    return limits;
}

// Tests run in turn and the first that fails supplies the text, which either becomes the start-up
// error or, in Auto mode, the fallback reason. The number returned is an index into
// queue_families(), as open_device_pair expects it.
std::expected<std::uint32_t, std::string> check_device_pair(const gpu::Adapter& adapter, gpu::Features features,
                                                            const gpu::Limits& limits) {
    const gpu::Features missing{features.bits & ~adapter.features().bits};
    if (missing.bits != 0) {
        std::string names;
        // Walks the bits from the lowest up, so missing bits 1 and 4 give two names joined by a
        // comma. The test for zero ends the loop once the shift has pushed out the top bit;
        // without it, 0 would stay below missing.bits forever.
        for (std::uint32_t bit = 1; bit != 0 && bit <= missing.bits; bit <<= 1) {
            if (!(missing.bits & bit)) continue;
            if (!names.empty()) names += ", ";
            names += gpu::feature_name(static_cast<gpu::Feature>(bit));
        }
        return std::unexpected(fmt::format("adapter lacks features {}", names));
    }
    const gpu::Limits have = adapter.limits();
    // Only three limits are compared. Those made by requested_limits from the same adapter pass,
    // because they are copies or lower values; the test matters for limits built some other way.
    if (limits.max_storage_buffer_binding_size > have.max_storage_buffer_binding_size ||
        limits.max_buffer_size > have.max_buffer_size ||
        limits.max_storage_buffers_per_shader_stage > have.max_storage_buffers_per_shader_stage)
        return std::unexpected("adapter does not meet the requested limits");
    if (adapter.info().backend != "Vulkan")
        return std::unexpected(fmt::format("two devices not supported on backend {}", adapter.info().backend));
    const auto families = adapter.queue_families();
    // The empty test must come first, because families[0] may be read only when there is one.
    if (families.empty() || !families[0].graphics) return std::unexpected("queue family 0 is not a graphics family");
    // Takes the first match, hence the lowest index. With graphics and compute in family 0,
    // transfer alone in 1 and compute alone in 2, the result is 2.
    const auto compute_only =
        std::find_if(families.begin(), families.end(), [](const gpu::QueueFamilyInfo& f) { return f.compute && !f.graphics; });
    if (compute_only == families.end()) return std::unexpected("no separate compute queue family");
    return static_cast<std::uint32_t>(compute_only - families.begin());
}

std::expected<std::shared_ptr<GpuDevices>, std::string> open_device_pair(const gpu::Adapter& adapter,
                                                                         const gpu::DeviceDescriptor& descriptor,
                                                                         std::uint32_t compute_family) {
    // The list is shared with the hook given to the first request. It is read only after that
    // request has returned, when the second device is opened.
    auto extensions = std::make_shared<std::vector<std::string>>();
    auto view = gpu::request_device_with_hook(adapter, descriptor,
                                              dual_device_queue_family_hook(compute_family, extensions));
    if (!view) return std::unexpected(view.error());
    // The second device is opened on top of the view's device, so the first has to exist already.
    // A failure here returns before the shared GpuDevices is made, so callers never see half a
    // pair.
    auto solver = gpu::open_second_device(*view, compute_family, *extensions);
    if (!solver) return std::unexpected(solver.error());
    auto devices = std::make_shared<GpuDevices>();
    devices->kind = DeviceMode::VulkanPair;
    devices->adapter = adapter;
    devices->view_device = *view;
    devices->view_queue = view->queue();
    devices->solver_device_of_pair = *solver;
    devices->solver_queue_of_pair = solver->queue();
    // The view's family is read back from its queue, whereas the solver's is the one the caller
    // passed in.
    devices->view_queue_family = gpu::vulkan_queue(devices->view_queue).family;
    devices->solver_queue_family = compute_family;
    return devices;
}

std::string devices_line(const GpuDevices& devices) {
    return fmt::format("kestrum devices: {}", describe_device_queues(devices));
}

// Only builds the path. Nothing is created or tested, so each caller has to check the folder
// itself.
std::optional<std::filesystem::path> pipeline_cache_folder() {
    const auto base = local_data_dir();
    if (!base) return std::nullopt;
    return *base / "pipeline-cache";
}

std::expected<void, std::string> prepare_cache_folder(const std::filesystem::path& folder) {
    std::error_code error;
    // A link whose target is gone still has a status of its own, so nothing is created in its
    // place and the test below rejects it.
    if (std::filesystem::symlink_status(folder, error).type() == std::filesystem::file_type::not_found) {
        if (auto made = platform::create_missing_folders(folder); !made) return made;
    }
    // Runs for a folder just created as well as for one found, so success means a real folder in
    // both cases.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, error)))
        return std::unexpected("not a folder: " + folder.string());
    return {};
}

void prepare_gpu_caches() {
    if (platform::env_present("KESTRUM_NO_PIPELINE_CACHE")) return;
    const auto folder = pipeline_cache_folder();
    // The error text is dropped on purpose of the flow: without a usable folder the driver's cache
    // is left alone and the start continues.
    if (!folder || !prepare_cache_folder(*folder)) return;
    // Without it the driver keeps its cache where it chose, or nowhere; either way the run works.
    (void)gpu::keep_driver_shader_cache_in(*folder / "driver");
}

std::string pipeline_cache_line(const std::filesystem::path& file, std::size_t bytes) {
    // Megabytes are decimal: 2340000 bytes print as "2.3 MB". A small file of 40000 bytes prints
    // as "0.0 MB", so only 0 bytes read as new.
    const std::string size = bytes == 0 ? "new" : fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
    return fmt::format("kestrum pipeline cache: {} ({})", file.string(), size);
}

std::expected<void, std::string> setup_window_gpu(AppState& state) {
    // An unattended run shows where its start-up goes, up to its first flow steps, as a
    // restart from the window does.
    if (state.start_batches) start_startup_timeline(fmt::format("Start ({})", state.settings.solver_mode.value()));
    auto window = open_window(state);
    if (!window) return std::unexpected(window.error());

    // Before the driver probe and our instance: both make devices, and the driver reads where
    // its cache lives when it makes one.
    prepare_gpu_caches();
    // Held in a named variable so that the pointer from c_str() stays valid during the call below.
    const std::optional<std::string> backends = platform::env_value(kBackendVariable);
    const auto order = backend_order(backends ? backends->c_str() : nullptr, run_vulkan_probe_child);
    auto found = find_adapter(order, *window);
    if (!found) return std::unexpected("No GPU adapter for this window");
    const gpu::AdapterInfo& info = found->adapter.info();

    gpu::DeviceDescriptor descriptor;
    descriptor.label = "kestrum";
    descriptor.required_features =
        requested_features(found->adapter.features(), platform::env_present("KESTRUM_GPU_TIME"));
    descriptor.required_limits = requested_limits(found->adapter.limits());
    const std::optional<std::string> hint = platform::env_value("KESTRUM_MEMHINT");
    descriptor.memory_hint = memory_hint(hint ? hint->c_str() : nullptr);
    // The temporary string lives until the end of this statement, which is long enough for
    // dual_mode to read it.
    auto devices = open_devices(found->adapter, descriptor, dual_mode(platform::env_value("KESTRUM_DUAL").value_or("").c_str()));
    if (!devices) return std::unexpected(devices.error());
    print_line(devices_line(**devices));

    detect_gpu_memory({info.vendor, info.device});
    const std::string description = describe_gpu(info);
    print_line(fmt::format("kestrum GPU: {}", description));
    set_gpu_description(description);
    seed_solver_rates(description);
    // detect_gpu_memory has to run first; with no figure found, the line is left out.
    if (const auto gb = detected_gpu_memory_gb()) print_line(fmt::format("kestrum GPU memory detected: {:.1f} GB", *gb));

    const gpu::Device& device = (*devices)->view_device;
    open_pipeline_cache(device, info);
    set_population_value_bytes(population_bytes_for_device(device));

    auto graphics = std::make_shared<WindowGraphics>();
    graphics->instance = found->instance;
    graphics->surface = found->surface;
    graphics->view_device = device;
    graphics->view_queue = (*devices)->view_queue;
    graphics->devices = *devices;
    bool frame_limit = false;
    std::chrono::steady_clock::duration interval{};
    // Fills surface_config, whose format the GUI renderer and the model pipelines below are built
    // for. The two output variables are set only when it succeeds.
    if (!configure_surface_at_setup(*graphics, *window, found->adapter, state.settings.perf_prio, frame_limit, interval))
        return std::unexpected("The GPU cannot present to this window");

    // ImGui calls act on the current context. It must be set, with its fonts loaded, before
    // GetIO().Fonts is handed to the renderer.
    ImGui::SetCurrentContext(state.gui.get());
    setup_fonts(state.gui.get());
    graphics->gui_window = std::make_unique<GuiWindow>(*window);
    graphics->gui_renderer.emplace(device, *ImGui::GetIO().Fonts,
                                   GuiRendererOptions{graphics->surface_config.format, std::nullopt, 1, true});

    state.model_view = ModelView{device, graphics->view_queue,
                                 create_model_pipelines(device, graphics->surface_config.format), {}, 0};

    state.frame_limit = frame_limit;
    state.frame_limit_interval = interval;
    state.gpu_description = description;
    state.devices = *devices;
    // The local pointer is empty from here on, so the steps above that read graphics have to stay
    // above.
    state.graphics = std::move(graphics);
    state.window = std::move(*window);
    state.camera = Camera{};
    set_scene_status(state, fmt::format("GPU: {} ({}) · Load a model (STL file) to start", info.name, info.backend));

    log_startup_step("window and GPU ready");
    // Old recordings in the temporary folder go while the window starts; joined at exit.
    if (!state.temp_recordings_cleanup.joinable())
        state.temp_recordings_cleanup = std::jthread(clean_temp_recordings_thread);
    open_startup_project(state);
    open_startup_recording(state);
    import_startup_model(state);
    // The loop ends after the next frame.
    if (state.exit_requested) state.window->request_redraw();
    return {};
}

}  // namespace kestrum
