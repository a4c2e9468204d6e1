/*
 * Keeps one process-wide record, built on first use, and stores the sharp cosine in it as a 64-bit
 * pattern.
 */
#include "precise/precise_tuning.hpp"

#include <bit>
#include <cmath>

namespace kestrum {

PreciseTuning& precise_tuning() {
    static PreciseTuning tuning;
    return tuning;
}

double precise_sharp_cosine() {
    return std::bit_cast<double>(precise_tuning().precise_sharp_cosine_bits.load());
}

void set_precise_sharp_cosine(double cosine) {
    precise_tuning().precise_sharp_cosine_bits.store(std::bit_cast<std::uint64_t>(cosine));
}

bool is_precise_sharp_cosine(double cosine) {
    // Comparing bits lets a NaN match an identical NaN, while 0.0 and -0.0 differ.
    return std::bit_cast<std::uint64_t>(cosine) ==
           precise_tuning().precise_sharp_cosine_bits.load();
}

double sharp_cosine_from_degrees(double degrees) {
    if (std::isnan(degrees)) return 0.94;
    // The factor is pi / 180, so 180 degrees gives -1.
    return std::cos(degrees * 0.017453292519943295);
}

void set_sharp_ramp(double millimetres) {
    // max(value, 0) with NaN giving 0, as a comparison-based maximum does.
    precise_tuning().sharpRamp.store(millimetres > 0.0 ? millimetres : 0.0);
}

}  // namespace kestrum
