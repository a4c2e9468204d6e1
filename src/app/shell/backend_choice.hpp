#pragma once
// Which graphics backends the window set-up tries, and in which order. KESTRUM_BACKENDS
// names them as a comma-separated list (vulkan/vk, dx12/d3d12, metal/mtl,
// opengl/gles/gl, webgpu, noop; case and surrounding spaces ignored); without it a child
// copy of the program tests the Vulkan driver first, so a driver that crashes or hangs
// takes down only the child. This build draws through Vulkan alone: the other names are
// understood but find no adapter.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrum {

inline constexpr const char* kBackendVariable = "KESTRUM_BACKENDS";

namespace Backend {
inline constexpr std::uint32_t NOOP = 1u << 0;
inline constexpr std::uint32_t VULKAN = 1u << 1;
inline constexpr std::uint32_t METAL = 1u << 2;
inline constexpr std::uint32_t DX12 = 1u << 3;
inline constexpr std::uint32_t GL = 1u << 4;
inline constexpr std::uint32_t BROWSER_WEBGPU = 1u << 5;
inline constexpr std::uint32_t ALL = (1u << 6) - 1;
}  // namespace Backend

using BackendSet = std::uint32_t;

// The set a backend list names; pieces that name no backend (empty ones too) are ignored.
BackendSet parse_backend_list(std::string_view text);

enum class ProbeResult { Passed, Failed };

// The order: the variable's one set when it is set and valid UTF-8 (no probe runs);
// else [Vulkan, all] when the probe passes, or [all but Vulkan] after printing
// "kestrum: Vulkan is not usable on this PC (driver test failed), using DirectX 12".
std::vector<BackendSet> backend_order(const char* variable, const std::function<ProbeResult()>& probe);

// The driver test in a child: this executable with "--probe-vulkan", polled every 20 ms
// and killed after 20 s. A child that cannot be started counts as a pass.
ProbeResult run_vulkan_probe_child();

}  // namespace kestrum
