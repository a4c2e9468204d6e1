#pragma once
// What the GPU tests of the level transfers share: populations scrambled around their weights,
// the comparisons of population codes (one binary16 step apart at most), of floats in `mom` and
// of packed macro fields against the CPU reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/binary16.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "lbm/soft_start.hpp"
#include "precise/level_transfer_reference.hpp"
#include "precise/precise_base.hpp"
#include "precise/precise_passes.hpp"
#include "precise/precise_suite_fixture.hpp"

namespace kestrum::test {

// Populations a little off their weights, differently in every cell and direction.
inline void scramble(AbLevelReference& level, const Cell3& dims, std::mt19937& rng) {
    std::uniform_real_distribution<float> r(-0.5f, 0.5f);
    for (int which = 0; which < 2; ++which) {
        for (int z = -1; z <= dims[2]; ++z) {
            for (int y = -1; y <= dims[1]; ++y) {
                for (int x = -1; x <= dims[0]; ++x) {
                    Populations27 row{};
                    for (int q = 0; q < 27; ++q) row[q] = d3q27_weight(q) * (1.0f + 0.2f * r(rng)) + 0.002f * r(rng);
                    level.write_row(which, {x, y, z}, row);
                }
            }
        }
    }
}

// Half codes as ordered integers, so that neighbouring binary16 values differ by one.
inline int ordered_half(std::uint32_t h) { return (h & 0x8000u) ? -static_cast<int>(h & 0x7FFFu) : static_cast<int>(h); }

inline void expect_codes_close(const std::vector<std::uint32_t>& gpu, const std::vector<std::uint32_t>& ref,
                        const char* what) {
    ASSERT_GE(gpu.size(), ref.size()) << what;
    int bad = 0;
    for (std::size_t i = 0; i < ref.size() && bad < 5; ++i) {
        for (int half = 0; half < 2; ++half) {
            const int a = ordered_half((gpu[i] >> (16 * half)) & 0xFFFFu);
            const int b = ordered_half((ref[i] >> (16 * half)) & 0xFFFFu);
            if (std::abs(a - b) > 1) {
                ADD_FAILURE() << what << ": word " << i << " half " << half << " gpu " << a << " reference " << b;
                ++bad;
            }
        }
    }
}

inline void expect_floats_close(const std::vector<std::uint32_t>& gpu, const std::vector<float>& ref, std::size_t from,
                         std::size_t to, const char* what) {
    int bad = 0;
    for (std::size_t i = from; i < to && bad < 5; ++i) {
        const float g = std::bit_cast<float>(gpu[i]);
        if (std::abs(g - ref[i]) > 1e-6f * std::max(1.0f, std::abs(ref[i]))) {
            ADD_FAILURE() << what << ": float " << i << " gpu " << g << " reference " << ref[i];
            ++bad;
        }
    }
}

inline Field4 unpacked(std::uint32_t lo, std::uint32_t hi) {
    return {half_bits_to_float(lo & 0xFFFF), half_bits_to_float(lo >> 16), half_bits_to_float(hi & 0xFFFF),
            half_bits_to_float(hi >> 16) + 1.0f};
}

inline std::vector<std::uint32_t> packed(const std::vector<Field4>& fields) {
    std::vector<std::uint32_t> w;
    for (const Field4& f : fields) {
        w.push_back(float_to_half_bits(f[0]) | (std::uint32_t{float_to_half_bits(f[1])} << 16));
        w.push_back(float_to_half_bits(f[2]) | (std::uint32_t{float_to_half_bits(f[3] - 1.0f)} << 16));
    }
    return w;
}

inline void expect_field_close(const Field4& gpu, const Field4& ref, const std::string& what) {
    for (int a = 0; a < 4; ++a) EXPECT_NEAR(gpu[a], ref[a], 2e-3f * std::abs(ref[a]) + 2e-5f) << what << " component " << a;
}

// A shorter inflow ramp for the scope, so that short runs reach the full inflow.
struct RampOverride {
    explicit RampOverride(std::uint64_t steps) { ramp_steps_override.store(steps); }
    ~RampOverride() { ramp_steps_override.store(0); }
    RampOverride(const RampOverride&) = delete;
    RampOverride& operator=(const RampOverride&) = delete;
};

// The transfer suites' buffer access and single passes on the suite's device.
class PreciseTransferSuite : public PreciseDeviceSuite {
protected:
    static std::vector<std::uint32_t> words(const gpu::Buffer& b) { return read_words(gpu_->device, b); }
    // Writes as much of `w` as the buffer holds.
    static void upload(const gpu::Buffer& b, const std::vector<std::uint32_t>& w) {
        std::vector<std::uint32_t> sized(w);
        sized.resize(std::min<std::size_t>(w.size(), b.size() / 4));
        write_words(gpu_->queue, b, sized);
    }
    static std::vector<std::uint32_t> float_words(const std::vector<float>& f) {
        std::vector<std::uint32_t> w(f.size());
        std::memcpy(w.data(), f.data(), f.size() * 4);
        return w;
    }
    static void run_pass(PreciseBase& base, std::string_view label, std::size_t level, std::uint64_t parity,
                         std::uint64_t count) {
        base.levels[level].parity = parity;
        precise_dispatch_named(base, label, level, count);
        precise_submit(base);
    }

    // One recorded pass: its label, the level whose bind group it runs with (-1 for none) and
    // its invocations in workgroups of 128.
    struct SeenPass {
        std::string label;
        int level = -1;
        std::uint64_t invocations = 0;
    };
    using SeenPasses = std::vector<SeenPass>;
    // Every pass `base` records from now on, in order; the list lives as long as the recorder.
    static std::shared_ptr<SeenPasses> record_passes(PreciseBase& base) {
        auto seen = std::make_shared<SeenPasses>();
        base.pass_recorder = [&base, seen](const PreciseRecordedPass& p) {
            int level = -1;
            for (std::size_t k = 0; k < base.levels.size(); ++k) {
                for (const auto& g : base.levels[k].bind_groups) {
                    if (p.group == &g) level = static_cast<int>(k);
                }
            }
            seen->push_back({std::string(p.label), level, std::uint64_t{p.x} * p.y * 128});
        };
        return seen;
    }
    static SeenPasses::const_iterator find_pass(const SeenPasses& seen, std::string_view label, int level = -1) {
        return std::find_if(seen.begin(), seen.end(), [&](const SeenPass& s) {
            return s.label == label && (level < 0 || s.level == level);
        });
    }
    static std::ptrdiff_t count_passes(const SeenPasses& seen, std::string_view label) {
        return std::count_if(seen.begin(), seen.end(), [&](const SeenPass& s) { return s.label == label; });
    }
};

}  // namespace kestrum::test
