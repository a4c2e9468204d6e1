#pragma once
// Process-wide facts about the GPU that the window set-up records for the solver side.
#include <optional>
#include <string>

namespace kestrum {

// "{name} ({backend}, driver {driver} {info})" of the adapter in use; the key of the
// measured solver rates. The first write wins.
std::optional<std::string> gpu_description();
void set_gpu_description(std::string text);

// Bytes per stored population value: 2 when the device has 16-bit shader floats, else 4
// (also before the set-up has run).
unsigned population_value_bytes();
void set_population_value_bytes(unsigned bytes);

}  // namespace kestrum
