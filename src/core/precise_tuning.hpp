#pragma once
// Process-wide tuning of the Precise solver. The command line writes it on the main
// thread while it parses `--set`; run builds read it on the solver thread or on build
// workers. Five groups sit behind a mutex each; every other field is an atomic so those
// reads are well defined without a lock. NaN means "unset" for every number.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrum {

inline constexpr double kTuningUnset = std::numeric_limits<double>::quiet_NaN();

// sharpKA, sharpKB, knikA, knikB.
using KnikGroup = std::array<double, 4>;
// sharpTwo, sharpDir, dirLo, dirHi, sharpTurb, turbLo, turbHi.
using SharpTwoGroup = std::array<double, 7>;
// sharpAttach, attLo, attHi.
using AttachGroup = std::array<double, 3>;
// sharpApp, appLo, appHi, appJ0, appJ1.
using AppGroup = std::array<double, 5>;

// A group of values that is only read or written whole, under its own lock.
template <class T>
class LockedGroup {
public:
    explicit LockedGroup(T initial) : values_(initial) {}
    T read() const {
        std::lock_guard guard(lock_);
        return values_;
    }
    template <class F>
    void update(F&& change) {
        std::lock_guard guard(lock_);
        change(values_);
    }

private:
    mutable std::mutex lock_;
    T values_;
};

struct PreciseTuning {
    std::atomic<double> mass_f{1.0};
    std::atomic<std::uint8_t> plain_cumulant{0};
    std::atomic<std::uint8_t> precise_collision{1};  // 0 cumulant, 1 HRR, 2 MRT
    std::atomic<double> hrr_sigma{kTuningUnset};
    std::atomic<double> hrr_sigma_wall{kTuningUnset};
    std::atomic<double> hrr_bulk{kTuningUnset};
    std::atomic<std::uint8_t> hrr_reuse{0};
    std::atomic<std::uint8_t> hrr_coarse{0};
    std::atomic<std::uint8_t> hrr_shared{0};
    std::atomic<double> smag_cs{0.05};
    LockedGroup<double> coarse_cs{0.1};
    std::atomic<std::uint8_t> coarse_all{0};
    std::atomic<double> c_des{0.65};
    std::atomic<std::uint8_t> precise_sa{1};
    std::atomic<double> rans_layer{0.0};
    std::atomic<std::uint8_t> no_kuil{1};
    std::atomic<std::uint8_t> no_cap{1};
    std::atomic<double> cap_u{kTuningUnset};
    std::atomic<std::uint8_t> wall_p6{0};
    std::atomic<std::uint8_t> spalding{1};
    std::atomic<std::uint8_t> log_yc{0};
    std::atomic<double> probe_mm{kTuningUnset};
    std::atomic<double> sharp_k{0.45};
    LockedGroup<KnikGroup> knik{{kTuningUnset, kTuningUnset, kTuningUnset, kTuningUnset}};
    // Sharp-edge angle in degrees; its cosine becomes the sharp cosine of a run build.
    std::atomic<double> sharp_deg{180.0};
    std::atomic<double> sharp_mix{kTuningUnset};
    std::atomic<double> sharp_lead{kTuningUnset};
    std::atomic<double> lead_deg{0.0};
    // Ramp length of the sharp-edge treatment in millimetres, never negative.
    std::atomic<double> sharp_ramp{0.0};
    LockedGroup<SharpTwoGroup> sharp_two{{0.0, 0.0, 0.5, 0.9, 0.0, 10.0, 1000.0}};
    LockedGroup<AttachGroup> attach{{0.0, kTuningUnset, kTuningUnset}};
    LockedGroup<AppGroup> sharp_app{{0.0, 0.15, 0.45, 2.0, 8.0}};
    std::atomic<std::uint8_t> sharp_flow{0};
    std::atomic<std::uint8_t> sharp_shadow{0};
    std::atomic<std::uint8_t> sharp_lead_off{0};
    // Set together with sharpLeadOff when its value was exactly "2": the strict
    // leading-edge test.
    std::atomic<std::uint8_t> sharp_lead_off_strict{0};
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

// `--set leadDeg=value`: stores it and turns the leading-edge test knob on.
void set_lead_deg(double degrees);

// `--set sharpMix=value`: stores it and switches the two-normal form on.
void set_sharp_mix(double value);

// Group setters by position in the group (see the group types above). A position
// outside the group is a programming error (FatalError).
void set_sharp_k(std::size_t index, double value);
void set_sharp_two(std::size_t index, double value);
void set_sharp_attach(std::size_t index, double value);
void set_sharp_app(std::size_t index, double value);
void set_coarse_cs(double value);

// Trims the text and ignores ASCII letter case: "0"/"cumulant"/"pcum", "1"/"hrr",
// "2"/"mrt". Stores the choice; anything else is refused and keeps the stored one.
std::expected<void, std::string> parse_precise_collision(std::string_view text);

// (sharpKA, sharpKB, knikA, knikB) with their fallbacks, or none while sharpKA and
// sharpKB are both unset.
std::optional<KnikGroup> read_sharp_k();
AppGroup read_sharp_app();
// (attLo, attHi) with their fallbacks while sharpAttach is on, else none.
std::optional<std::pair<double, double>> read_sharp_attach();
SharpTwoGroup read_sharp_two();
double read_coarse_cs();
bool any_hrr_flag();

}  // namespace kestrum
