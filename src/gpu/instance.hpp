#pragma once
// The entry to the GPU interface: the Vulkan instance, its adapters (physical
// devices, CPU-type ones such as Mesa llvmpipe included) and device creation.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gpu/device.hpp"
#include "gpu/surface.hpp"
#include "gpu/types.hpp"

namespace kestrum::platform {
class Window;
}

namespace kestrum::gpu {

namespace detail {
struct Internal;
struct InstanceState;
struct AdapterState;
}  // namespace detail

enum class PowerPreference { HighPerformance, LowPower };

struct RequestAdapterOptions {
    PowerPreference power_preference = PowerPreference::HighPerformance;
    // When given, only adapters whose queue can present to this surface.
    std::optional<Surface> compatible_surface{};
};

struct DeviceDescriptor {
    std::string label{};
    // Features the device gets; a feature left out stays off even when the adapter
    // has it (so code can be run as on a device without it).
    Features required_features{};
    // None: the adapter's own limits.
    std::optional<Limits> required_limits{};
    MemoryHint memory_hint = MemoryHint::Performance;
};

const char* feature_name(Feature feature);

// One queue family of an adapter, in the driver's numbering.
struct QueueFamilyInfo {
    bool graphics = false;
    bool compute = false;
};

class Adapter {
public:
    Adapter() = default;
    explicit Adapter(std::shared_ptr<detail::AdapterState> state) : state_(std::move(state)) {}
    const AdapterInfo& info() const;
    Features features() const;
    Limits limits() const;
    std::vector<QueueFamilyInfo> queue_families() const;
    // Each call makes a new device; several may live on one adapter.
    std::expected<Device, std::string> request_device(const DeviceDescriptor& descriptor = {}) const;
    explicit operator bool() const { return state_ != nullptr; }
    const std::shared_ptr<detail::AdapterState>& state(const detail::Internal&) const { return state_; }

private:
    std::shared_ptr<detail::AdapterState> state_;
};

class Instance {
public:
    static std::expected<Instance, std::string> create();
    std::vector<Adapter> enumerate_adapters() const;
    // The best adapter for the preference: discrete before integrated before
    // virtual before CPU (integrated first for low power); none when there is none.
    std::optional<Adapter> request_adapter(const RequestAdapterOptions& options = {}) const;
    // A presentation surface for the window; fails when the window system offers none.
    std::expected<Surface, std::string> create_surface(const platform::Window& window) const;
    explicit operator bool() const { return state_ != nullptr; }

private:
    std::shared_ptr<detail::InstanceState> state_;
};

}  // namespace kestrum::gpu
