/*
 * Checks the solver's command line at both ends: building the argument list from the settings and
 * reading the wind speed back out of such a list. The list is compared by position, so an argument
 * added or moved near the front also shifts the indices used in the later tests. A refused run
 * comes back as an error text instead of a list, which is why each test asserts the result before
 * it dereferences it.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/sim/solver_args.hpp"

namespace kestrum {
namespace {

using Args = std::vector<std::string>;

TEST(SettingsToArgs, DefaultSettingsGiveTheFullList) {
    const auto args = settings_to_args("m.stl", Settings{}, 1.0);
    ASSERT_TRUE(args.has_value());
    const Args expected{"--run-stl",          "m.stl",
                        "--solver=fast",      "--levels=0",
                        "--batches=32",       "--speed-kmh=216",
                        "--reference-length=1", "--smallest-cell-mm=50",
                        "--unit=0.001",       "--up=+z",
                        "--front=-y",         "--domain-front=2.5",
                        "--domain-back=6.5",  "--domain-side=2.5",
                        "--domain-top=2.5",   "--clearance-m=0",
                        "--floor=stationary", "--symmetry",
                        "--experimental-floor-contact"};
    EXPECT_EQ(*args, expected);
}

TEST(SettingsToArgs, OptionalArgumentsFollowTheSettings) {
    Settings off;
    off.floor.set("0");
    off.sym.set("0");
    // With the floor off, the wheel adds no argument; the copy below keeps this wheel and gets one
    // once the floor moves.
    off.wheels.push_back(TunnelWheel{.centre = {0.5, -0.2, 0.4}, .radius = 0.3, .axis = {0, 0, 1}, .width = 0.1});
    const auto plain = settings_to_args("m.stl", off, 1.0);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->size(), 17u);
    EXPECT_EQ(plain->back(), "--floor=off");

    Settings moving = off;
    moving.floor.set("2");
    moving.shift_x = 0.1;
    moving.anchor_y = 1.25;
    moving.anchor_clearance = 0.05;
    const auto args = settings_to_args("m.stl", moving, 1.0);
    ASSERT_TRUE(args.has_value());
    // The first 16 entries are present whatever the options, so index 16 is the floor argument and
    // the optional ones follow it.
    const Args tail(args->begin() + 16, args->end());
    EXPECT_EQ(tail, (Args{"--floor=moving", "--model-shift=0.1,0,0", "--domain-anchor=0,1.25,0,0.05",
                          "--wheel=0.5,-0.2,0.4,0.3,0,0,1,0.1", "--experimental-floor-contact"}));

    // NaN counts as a shift that was set, so the argument is still written, with the zero
    // components beside it.
    Settings nan_shift;
    nan_shift.shift_z = std::numeric_limits<double>::quiet_NaN();
    const auto shifted = settings_to_args("m.stl", nan_shift, 1.0);
    ASSERT_TRUE(shifted.has_value());
    EXPECT_NE(std::find(shifted->begin(), shifted->end(), "--model-shift=0,0,NaN"), shifted->end());
}

TEST(SettingsToArgs, NumbersComeFromTheRunDescription) {
    Settings settings;
    settings.speed_unit.set("mph");
    settings.speed = 100.0;
    settings.unit.set("0.0254");
    const auto args = settings_to_args("dir/car model.stl", settings, 2.0);
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ((*args)[1], "dir/car model.stl");
    // 100 mph × 1.609344 = 160.9344 km/h.
    EXPECT_EQ((*args)[5], "--speed-kmh=160.9344");
    // The third argument multiplies the unit: 0.0254 × 2 = 0.0508.
    EXPECT_EQ((*args)[8], "--unit=0.0508");
}

TEST(SettingsToArgs, RefusedStartGivesTheCheckText) {
    Settings settings;
    // 20 lies below the lower limit of 30 km/h.
    settings.speed = 20.0;
    const auto args = settings_to_args("m.stl", settings, 1.0);
    ASSERT_FALSE(args.has_value());
    EXPECT_EQ(args.error(), "Wind speed must be 30–330 km/h (8.3–91.7 m/s, 18.6–205.1 mph).");
}

TEST(PlainDecimal, ShortestDigitsWithoutExponent) {
    // The sum 0.1 + 0.2 is not the double nearest 0.3, so it needs all 17 digits to read back
    // unchanged.
    const std::pair<double, const char*> cases[] = {
        {216.0, "216"},         {0.001, "0.001"},   {1e21, "1000000000000000000000"},
        {1.5e-7, "0.00000015"}, {-2.5, "-2.5"},      {0.1 + 0.2, "0.30000000000000004"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(plain_decimal(value), text);
}

TEST(SpeedArgValue, ReadsTheFirstSpeedArgument) {
    EXPECT_EQ(speed_arg_value(Args{"--run-stl", "m.stl", "--speed-kmh=120.5", "--speed-kmh=90"}), 120.5);
    EXPECT_EQ(speed_arg_value(Args{"--run-stl", "m.stl"}), std::nullopt);
    // An unreadable first value ends the search; the valid 90 after it is not used.
    EXPECT_EQ(speed_arg_value(Args{"--speed-kmh=fast", "--speed-kmh=90"}), std::nullopt);
    const auto built = settings_to_args("m.stl", Settings{}, 1.0);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(speed_arg_value(*built), 216.0);
}

}  // namespace
}  // namespace kestrum
