/*
 * Checks the byte totals precise_memory_estimate returns for stacks of grid levels, and the error
 * text it gives for stacks it rejects. The levels come from two small builders, one without a
 * parent box and one with. Since the result depends on the process-wide KESTRUM_AB variable, each
 * test holds an AbSetting while it calls the estimate, so a value from the caller's shell cannot
 * change the expected numbers.
 */
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "precise/precise_base_gpu.hpp"

namespace kestrum {
namespace {

// Sets KESTRUM_AB (or clears it) for one test and restores it afterwards.
class AbSetting {
public:
    // The old value is copied into a string before setenv or unsetenv runs, because either may
    // invalidate the pointer from getenv.
    explicit AbSetting(const std::optional<std::string>& value) {
        if (const char* old = std::getenv("KESTRUM_AB")) saved_ = old;
        if (value) {
            ::setenv("KESTRUM_AB", value->c_str(), 1);
        } else {
            ::unsetenv("KESTRUM_AB");
        }
    }
    ~AbSetting() {
        if (saved_) {
            ::setenv("KESTRUM_AB", saved_->c_str(), 1);
        } else {
            ::unsetenv("KESTRUM_AB");
        }
    }

private:
    // Empty means the variable was unset, which the destructor restores differently from a
    // variable set to "".
    std::optional<std::string> saved_;
};

PreciseLevelShape coarse(std::uint32_t nx, std::uint32_t ny, std::uint32_t nz) {
    PreciseLevelShape level;
    level.dims = {nx, ny, nz};
    return level;
}

// A level over parent cells 2..5 on every axis.
PreciseLevelShape refined(std::uint32_t nx, std::uint32_t ny, std::uint32_t nz) {
    PreciseLevelShape level = coarse(nx, ny, nz);
    level.parent_box = PreciseParentBox{{2, 2, 2}, {5, 5, 5}};
    return level;
}

const std::vector<PreciseLevelShape> kSingleLevel{coarse(100, 50, 40)};

TEST(PreciseMemoryEstimate, BytesPerCellFollowTheAbLayoutChoice) {
    // 200,000 cells; A/B layout 132 bytes per cell, else 27 p + 20; 16 more on the coarse level.
    struct Case {
        std::optional<std::string> ab;
        unsigned population_bytes;
        std::uint64_t bytes;
    };
    // Unset and "1" give the A/B size even at 2 bytes, "0" gives the other size even at 4, and
    // other strings, "" included, follow the population size. For p = 2 without A/B: 200,000 · (54
    // + 20 + 16) = 18,000,000.
    const Case cases[] = {
        {std::nullopt, 4, 29'600'000}, {std::nullopt, 2, 29'600'000}, {"0", 2, 18'000'000},
        {"0", 4, 28'800'000},          {"x", 4, 29'600'000},          {"x", 2, 18'000'000},
        {"1", 2, 29'600'000},          {"11", 2, 18'000'000},         {"", 4, 29'600'000},
        {"", 2, 18'000'000},
    };
    for (const Case& c : cases) {
        AbSetting ab(c.ab);
        const auto bytes = precise_memory_estimate(kSingleLevel, c.population_bytes);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(*bytes, c.bytes) << "KESTRUM_AB=" << c.ab.value_or("(unset)") << " p=" << c.population_bytes;
    }
}

TEST(PreciseMemoryEstimate, RefinedLevelAddsItsCellsAndTheHaloBetweenLevels) {
    AbSetting ab(std::nullopt);
    // Coarse 10³: 1000 · 148. Fine 8³ over parent cells 2..5: 512 · 166; shell A = B = W = 6
    // gives S = 72 + 20 · 4 = 152, child surface C = 128 + 28 · 6 = 296,
    // M = 7 · 152 + 14 · 296 + 216 = 5424, and 16 · M on top.
    const std::vector<PreciseLevelShape> levels{coarse(10, 10, 10), refined(8, 8, 8)};
    EXPECT_EQ(precise_memory_estimate(levels, 4), std::uint64_t{148'000 + 84'992 + 86'784});
}

TEST(PreciseMemoryEstimate, RefusesLevelsItCannotSize) {
    AbSetting ab(std::nullopt);
    struct Case {
        std::vector<PreciseLevelShape> levels;
        std::string error;
    };
    // In the last case two factors give 1.6e19, which still fits in 64 bits; only the third
    // overflows.
    const Case cases[] = {
        {{coarse(10, 10, 10), coarse(8, 8, 8)}, "missing refinement box"},
        {{coarse(10, 0, 10)}, "grid dimensions must be nonzero"},
        {{coarse(10, 10, 10), refined(8, 0, 8)}, "grid dimensions must be nonzero"},
        {{coarse(4'000'000'000u, 4'000'000'000u, 4'000'000'000u)}, "grid cell count exceeds u64"},
    };
    for (const Case& c : cases) {
        const auto bytes = precise_memory_estimate(c.levels, 4);
        ASSERT_FALSE(bytes.has_value());
        EXPECT_EQ(bytes.error(), c.error);
    }
}

}  // namespace
}  // namespace kestrum
