#pragma once
// Process-wide tuning of the Precise solver's sharp-edge treatment. The command
// line writes it on the main thread while it parses `--set`; the geometry builds
// read it on the solver thread or on build workers. Every field is an atomic so
// those reads are well defined without a lock.
#include <atomic>
#include <cstdint>

namespace kestrum {

struct PreciseTuning {
    // Sharp-edge angle in degrees; its cosine becomes the sharp cosine of a run build.
    std::atomic<double> sharpDeg{180.0};
    // Ramp length of the sharp-edge treatment in millimetres, never negative.
    std::atomic<double> sharpRamp{0.0};
    std::atomic<std::uint8_t> sharpShadow{0};
    std::atomic<std::uint8_t> sharpLeadOff{0};
    // Set together with sharpLeadOff when its value was exactly "2": the strict
    // leading-edge test.
    std::atomic<std::uint8_t> sharpLeadOff_strict{0};
    // Test-knob flags: they only ever turn on.
    std::atomic<std::uint8_t> knob_two{0};
    std::atomic<std::uint8_t> knob_app{0};
    std::atomic<std::uint8_t> knob_k_lead{0};
    // Bit pattern of the sharp cosine the last Precise build recorded. All bits set
    // (a NaN) until the first build, so no threshold compares equal to it before.
    std::atomic<std::uint64_t> precise_sharp_cosine_bits{~std::uint64_t{0}};
};

// The one process-wide record.
PreciseTuning& precise_tuning();

// The sharp cosine recorded by the last Precise build (NaN before the first).
double precise_sharp_cosine();
void set_precise_sharp_cosine(double cosine);

// True when `cosine` is bit for bit the recorded sharp cosine.
bool is_precise_sharp_cosine(double cosine);

// cos(sharpDeg in radians), or 0.94 when sharpDeg is not a number.
double sharp_cosine_from_degrees(double degrees);

// `--set sharpRamp=value`: the larger of the value and 0 (NaN stores 0).
void set_sharp_ramp(double millimetres);

}  // namespace kestrum
