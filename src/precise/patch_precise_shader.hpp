#pragma once
// The Precise shader text step: the choice between the A/B and the base text, and the developer
// switches that rewrite it before its pipelines are compiled.
#include <expected>
#include <string>

#include "precise/wall_model_switches.hpp"

namespace kestrum {

struct PatchedPreciseShader {
    std::string text;
    // The fused band kernel `bandStep` was appended.
    bool fused = false;
};

// The final text, or the stop message of a switch whose anchor is missing or whose value is
// malformed. Reads the switches afresh from the environment and prints their notes.
std::expected<PatchedPreciseShader, std::string> patch_precise_shader(bool shader_f16,
                                                                      const MixingZoneInputs& mixing_zone);

}  // namespace kestrum
