#pragma once
// The Vulkan driver test that runs in a child copy of the program (started with the
// single argument "--probe-vulkan"), so a driver that crashes or hangs takes down only
// that child.

namespace kestrum {

// The child's exit code: 0 when a Vulkan adapter and a device on it can be had, 2 when
// no Vulkan adapter is found (the instance included), 3 when the adapter gives no
// device. Never prints.
int probe_vulkan();

}  // namespace kestrum
