#pragma once
// Writes one checked entry point as GLSL 4.50 for Vulkan, with its reflection.
#include "wgsl/ast.hpp"
#include "wgsl/diagnostics.hpp"
#include "wgsl/wgsl.hpp"

namespace kestrum::wgsl {

// The specialization constant id of the placeholder that stands for a workgroup dimension
// computed from overrides, plus the axis; the SPIR-V stage replaces it with the computation.
inline constexpr uint32_t kWorkgroupSizePlaceholderId = 0x7fff0000;

// Only the functions, globals and bindings that `entry` reaches are written.
// Problems that only show when writing GLSL go to `diags`.
EntryPoint emit_entry_point(Program& module, Decl& entry, Diagnostics& diags);

// The GLSL name of a WGSL identifier: unchanged unless it is a GLSL keyword, a built-in
// name or could collide with the emitter's own names.
std::string glsl_identifier(const std::string& wgsl_name);

}  // namespace kestrum::wgsl
