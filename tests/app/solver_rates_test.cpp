/*
 * Checks how per-GPU solver rates are kept in a JSON file and in a table in memory. File tests
 * write or store rates in a fixture folder, then parse solver-rates.json back; each GPU key maps
 * to three numbers, with null for a mode without a usable rate. The load and averaging tests read
 * the in-memory table instead, which outlives a single call, so they zero it before they start.
 */
#include <chrono>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/sim/solver_rates.hpp"
#include "app/user_folder_fixture.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SolverRatesFileTest : public test::UserFolderTest {
protected:
    // With exceptions off, malformed text parses to a discarded value, so a bad file fails the
    // comparison instead of throwing.
    nlohmann::json file_json() const { return nlohmann::json::parse(read_file("solver-rates.json"), nullptr, false); }
};

TEST_F(SolverRatesFileTest, KeepsOtherGpusAndWritesNullForUnmeasuredModes) {
    write_file("solver-rates.json", R"json({"Other GPU (Vulkan, driver x 1)":[1e9,null,2e8]})json");
    SolverRatesWriter writer;
    writer.write({5.5e8, 0.0, std::numeric_limits<double>::quiet_NaN()}, folder(), "GPU A", Clock::now());
    const nlohmann::json expected = {{"Other GPU (Vulkan, driver x 1)", {1e9, nullptr, 2e8}},
                                     {"GPU A", {5.5e8, nullptr, nullptr}}};
    EXPECT_EQ(file_json(), expected);
}

TEST_F(SolverRatesFileTest, WritesAtMostOnceInTwentySeconds) {
    SolverRatesWriter writer;
    const Clock::time_point start = Clock::now();
    writer.write({1e9, 0, 0}, folder(), "GPU A", start);
    // Exactly 20 s is still too early. This skipped call must not restart the interval either, or
    // the write at 21 s would come only 1 s after it and be dropped.
    writer.write({2e9, 0, 0}, folder(), "GPU A", start + 20s);
    EXPECT_EQ(file_json()["GPU A"][0], 1e9);
    writer.write({3e9, 0, 0}, folder(), "GPU A", start + 21s);
    EXPECT_EQ(file_json()["GPU A"][0], 3e9);
}

TEST_F(SolverRatesFileTest, AWriteWithoutFolderOrKeyStillStartsTheInterval) {
    SolverRatesWriter writer;
    const Clock::time_point start = Clock::now();
    // No key means nothing to store, yet the time is recorded, so the valid write 5 s later is
    // held back.
    writer.write({1e9, 0, 0}, folder(), std::nullopt, start);
    writer.write({2e9, 0, 0}, folder(), "GPU A", start + 5s);
    EXPECT_FALSE(std::filesystem::exists(folder() / "solver-rates.json"));
}

TEST_F(SolverRatesFileTest, ReplacesAFileThatIsNotAnObjectAndLeavesNoTemporaryFile) {
    for (const char* old : {"[1, 2, 3]", "not json at all", "", "{\"a\": "}) {
        write_file("solver-rates.json", old);
        ASSERT_TRUE(store_solver_rates(folder(), "GPU A", {0.0, 7e8, 0.0}));
        EXPECT_EQ(file_json(), (nlohmann::json{{"GPU A", {nullptr, 7e8, nullptr}}})) << old;
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder())) ++entries;
    // The one entry is the rates file itself; a leftover temporary file would make it two.
    EXPECT_EQ(entries, 1u);
}

TEST_F(SolverRatesFileTest, CreatesTheSettingsFolder) {
    ASSERT_FALSE(std::filesystem::exists(folder()));
    ASSERT_TRUE(store_solver_rates(folder(), "GPU A", {1e9, 0.0, 0.0}));
    EXPECT_EQ(file_json(), (nlohmann::json{{"GPU A", {1e9, nullptr, nullptr}}}));
}

TEST_F(SolverRatesFileTest, LoadTakesOnlyPositiveNumbersOfThisGpu) {
    write_file("solver-rates.json", R"({"GPU B":[9,9,9],"GPU A":[1.5e9,"fast",-3]})");
    set_solver_rates({0.0, 0.0, 0.0});
    load_solver_rates(folder(), "GPU A");
    EXPECT_EQ(solver_rates(), (std::array<double, 3>{1.5e9, 0.0, 0.0}));
    // A GPU without an entry leaves the table as it was rather than clearing it.
    load_solver_rates(folder(), "GPU C");
    EXPECT_EQ(solver_rates(), (std::array<double, 3>{1.5e9, 0.0, 0.0}));
}

TEST(SolverRatesTable, MeasuredRatesAreAveragedPerMode) {
    test::EnvOverride env;
    // Keeps settings lookups through these variables away from the user's real folder.
    env.set("APPDATA", std::nullopt);
    env.set("XDG_CONFIG_HOME", "/nonexistent-kestrum-test");
    env.set("HOME", "/nonexistent-kestrum-test");
    set_solver_rates({0.0, 0.0, 0.0});
    write_solver_rates("fast", 1e9);
    write_solver_rates("fast", 2e9);
    write_solver_rates("mid", 5e8);
    write_solver_rates("other", 4e8);
    write_solver_rates("mid", -1.0);
    write_solver_rates("mid", std::numeric_limits<double>::infinity());
    write_solver_rates("mid", std::numeric_limits<double>::quiet_NaN());
    const auto rates = solver_rates();
    // The first sample is taken whole and later ones weigh a tenth: 0.9 * 1e9 + 0.1 * 2e9 = 1.1e9.
    EXPECT_DOUBLE_EQ(rates[0], 1.1e9);
    // Negative, infinite and NaN samples are dropped, so the first one stands.
    EXPECT_EQ(rates[1], 5e8);
    EXPECT_EQ(rates[2], 4e8);
}

}  // namespace
}  // namespace kestrum
