#pragma once
// What the GPU interface learns of a checked module without reading its GLSL: override
// constants, bindings and stage variables in the reflection's own terms.
#include <vector>

#include "wgsl/ast.hpp"
#include "wgsl/wgsl.hpp"

namespace kestrum::wgsl {

// Specialization constant ids the compiler adds for overrides with computed defaults: the
// override's id plus this is its "given" flag. WGSL's own ids stay below 65536.
inline constexpr uint32_t kGivenFlagIdBase = 0x10000;

ScalarType reflected_scalar(const Type* t);

// A checked module-scope override declaration as the pipeline sees it.
OverrideConstant reflect_override(const Decl& d);

// A module-scope resource variable (buffer, texture or sampler) as a binding.
Binding reflect_binding(const Decl& d);

// A vertex or fragment input or output at a location.
StageVariable reflect_stage_variable(const std::string& name, uint32_t location, const Type* t);

// Every override of the module, in declaration order.
std::vector<OverrideConstant> module_overrides(const Program& program);

}  // namespace kestrum::wgsl
