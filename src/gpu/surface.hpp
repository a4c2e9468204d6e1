#pragma once
// A window's presentation surface: capabilities, configuration, acquiring the
// current texture and presenting it. Used from the thread that owns the window.
#include <memory>
#include <string>
#include <vector>

#include "gpu/texture.hpp"
#include "gpu/types.hpp"

namespace kestrum::platform {
class Window;
}

namespace kestrum::gpu {

namespace detail {
struct Internal;
struct SurfaceState;
}

class Adapter;
class Device;
class Instance;

enum class PresentMode { AutoVsync, AutoNoVsync, Fifo, FifoRelaxed, Immediate, Mailbox };
const char* present_mode_name(PresentMode mode);

enum class CompositeAlphaMode { Auto, Opaque, PreMultiplied, PostMultiplied, Inherit };

struct SurfaceCapabilities {
    std::vector<TextureFormat> formats{};
    std::vector<PresentMode> present_modes{};  // only the modes the surface really has
    std::vector<CompositeAlphaMode> alpha_modes{};
    uint32_t usages = 0;  // TextureUsage bits the surface's textures may have
};

struct SurfaceConfiguration {
    uint32_t usage = TextureUsage::RENDER_ATTACHMENT;
    TextureFormat format = TextureFormat::Undefined;
    uint32_t width = 0;
    uint32_t height = 0;
    PresentMode present_mode = PresentMode::AutoVsync;
    uint32_t desired_maximum_frame_latency = 2;
    CompositeAlphaMode alpha_mode = CompositeAlphaMode::Auto;
    std::vector<TextureFormat> view_formats{};
};

enum class SurfaceStatus { Good, Suboptimal, Timeout, Outdated, Lost, OutOfMemory };
const char* status_name(SurfaceStatus status);

// The result of an acquire: with Good and Suboptimal, a texture to draw into.
struct SurfaceTexture {
    SurfaceStatus status = SurfaceStatus::Lost;
    Texture texture{};
};

class Surface {
public:
    Surface() = default;
    explicit Surface(std::shared_ptr<detail::SurfaceState> state) : state_(std::move(state)) {}

    // What the surface offers with this adapter; empty lists when it cannot
    // present from the adapter's queue at all.
    SurfaceCapabilities get_capabilities(const Adapter& adapter) const;
    // Errors go to the device's innermost open error scope; the surface is then
    // left unconfigured.
    void configure(const Device& device, const SurfaceConfiguration& config) const;
    // The texture to draw this frame; the same one until present(). A surface whose
    // window has changed size since the configuration reports Outdated.
    SurfaceTexture get_current_texture() const;
    // Shows the acquired texture after the work submitted so far.
    void present() const;

    explicit operator bool() const { return state_ != nullptr; }
    const std::shared_ptr<detail::SurfaceState>& state(const detail::Internal&) const { return state_; }

private:
    std::shared_ptr<detail::SurfaceState> state_;
};

}  // namespace kestrum::gpu
