// The live GPU budget is read at most once a second, and never again from an adapter that
// has none to give.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "app/shell/vram.hpp"

namespace kestrum {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(BudgetReading, OneReadingServesASecondThenTheBudgetIsReadAgain) {
    Clock::time_point at{};
    int reads = 0;
    const GpuMemoryQuery query = reused_budget_reading(
        [&]() -> std::optional<GpuMemoryFigures> {
            ++reads;
            return GpuMemoryFigures{1000u * static_cast<unsigned>(reads), 5};
        },
        std::chrono::seconds(1), [&] { return at; });
    struct Step {
        int after_ms;  // the clock's advance before the call
        int reads;     // readings taken so far
        std::uint64_t budget;
    };
    const Step steps[] = {{0, 1, 1000}, {10, 1, 1000}, {989, 1, 1000}, {1, 2, 2000}, {500, 2, 2000}, {700, 3, 3000}};
    for (const Step& s : steps) {
        at += milliseconds(s.after_ms);
        const auto figures = query();
        ASSERT_TRUE(figures.has_value());
        EXPECT_EQ(figures->budget, s.budget) << s.after_ms;
        EXPECT_EQ(reads, s.reads) << s.after_ms;
    }
}

TEST(BudgetReading, AnAdapterWithoutALiveBudgetIsAskedOnce) {
    Clock::time_point at{};
    int reads = 0;
    const GpuMemoryQuery query = reused_budget_reading(
        [&]() -> std::optional<GpuMemoryFigures> {
            ++reads;
            return std::nullopt;
        },
        std::chrono::seconds(1), [&] { return at; });
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(query().has_value());
        at += std::chrono::seconds(5);
    }
    EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace kestrum
