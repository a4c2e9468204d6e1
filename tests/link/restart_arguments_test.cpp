/*
 * Checks which solver arguments call for a new run when they change and which a running solver
 * takes in place. The in-place ones are filtered out, and two argument lists whose remainders are
 * equal need no restart. The same filter is tested in two forms, as a reduced copy of the list and
 * as a cursor that steps from one remaining argument to the next. The cases start from one
 * complete argument list and change a single thing in it.
 */
#include "app/link/restart_arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrum {
namespace {

using Args = std::vector<std::string>;

// A run's argument list in the order the solver executable takes it.
Args run_args() {
    // The contact flag has to stay last: a test below removes it with pop_back and inserts a wheel
    // just before it.
    return {"--solver=fast",         "--levels=2",          "--batches=0",       "--speed-kmh=120",
            "--reference-length=1",  "--smallest-cell-mm=5", "--unit=1",          "--up=+z",
            "--front=-y",            "--domain-front=2.5",  "--domain-back=6.5", "--domain-side=2.5",
            "--domain-top=2.5",      "--clearance-m=0",     "--floor=moving",    "--model-shift=0,0,0",
            "--domain-anchor=0,0,0,0", "--wheel=0.5,0,0.1,0,0,1,0.3,0.2", "--experimental-floor-contact"};
}

// Works on its own copy and replaces the arguments that start with the prefix. A prefix that
// matches nothing returns the list unchanged, which would make a case compare the list with
// itself.
Args with(Args args, const std::string& prefix, const std::string& replacement) {
    for (std::string& arg : args) {
        if (arg.starts_with(prefix)) arg = replacement;
    }
    return args;
}

TEST(RestartRelevantArgs, LeavesOutWhatARunningSolverTakesInPlace) {
    // Five of the 19 arguments drop out: speed, clearance, model shift, domain anchor and wheel.
    // The other 14 keep their order, which matters because the lists are compared as a whole.
    EXPECT_EQ(restart_relevant_args(run_args()),
              (Args{"--solver=fast", "--levels=2", "--batches=0", "--reference-length=1", "--smallest-cell-mm=5",
                    "--unit=1", "--up=+z", "--front=-y", "--domain-front=2.5", "--domain-back=6.5",
                    "--domain-side=2.5", "--domain-top=2.5", "--floor=moving", "--experimental-floor-contact"}));
    EXPECT_TRUE(restart_relevant_args(Args{}).empty());
    // Bytes that are not UTF-8 neither hide a prefix nor make one; kept arguments keep their bytes.
    EXPECT_EQ(restart_relevant_args(Args{"--wheel=\xff\xfe", "\xff--wheel=1", "--levels=\xff"}),
              (Args{"\xff--wheel=1", "--levels=\xff"}));
}

TEST(RestartRelevantArgs, ChangesThatNeedARestartKeepTheReducedListsApart) {
    // The number of wheels may change as well as their values, since each wheel argument is
    // dropped, however many there are.
    Args more_wheels = run_args();
    more_wheels.insert(more_wheels.end() - 1, "--wheel=-0.5,0,0.1,0,0,1,0.3,0.2");
    Args no_wheels = run_args();
    std::erase_if(no_wheels, [](const std::string& arg) { return arg.starts_with("--wheel="); });
    Args no_contact = run_args();
    no_contact.pop_back();

    const struct {
        const char* what;
        Args changed;
        bool same;
    } cases[] = {
        {"wind speed", with(run_args(), "--speed-kmh=", "--speed-kmh=90"), true},
        {"clearance", with(run_args(), "--clearance-m=", "--clearance-m=0.02"), true},
        {"model shift", with(run_args(), "--model-shift=", "--model-shift=0.1,0,0"), true},
        {"domain anchor", with(run_args(), "--domain-anchor=", "--domain-anchor=1,1,1,0"), true},
        {"one wheel more", more_wheels, true},
        {"no wheel", no_wheels, true},
        {"levels", with(run_args(), "--levels=", "--levels=3"), false},
        {"solver", with(run_args(), "--solver=", "--solver=mid"), false},
        {"smallest cell", with(run_args(), "--smallest-cell-mm=", "--smallest-cell-mm=4"), false},
        {"floor", with(run_args(), "--floor=", "--floor=off"), false},
        {"floor contact", no_contact, false},
        // Without its equals sign the argument is none of the in-place ones.
        {"speed without '='", with(run_args(), "--speed-kmh=", "--speed-kmh"), false},
    };
    // The column same means that the change leaves the reduced list equal to this one, so the
    // running solver can go on.
    const Args running = restart_relevant_args(run_args());
    for (const auto& c : cases) {
        EXPECT_EQ(restart_relevant_args(c.changed) == running, c.same) << c.what;
    }
}

TEST(NextRestartRelevantArg, StepsOverInPlaceArgumentsToTheEnd) {
    const Args args{"--speed-kmh=100", "--levels=1", "--wheel=1", "--wheel=2", "--speed-kmh", "--clearance-m=0"};
    // The position is read and advanced by each call and ends up just behind the returned
    // argument. Index 0 is skipped and index 1 returned, leaving 2; then both wheels are skipped
    // and index 4 is returned, because it lacks the equals sign.
    std::size_t position = 0;
    EXPECT_EQ(next_restart_relevant_arg(args, position), "--levels=1");
    EXPECT_EQ(position, 2u);
    EXPECT_EQ(next_restart_relevant_arg(args, position), "--speed-kmh");
    EXPECT_EQ(next_restart_relevant_arg(args, position), std::nullopt);
    EXPECT_EQ(position, args.size());
    // At the end the cursor stays where it is, so asking again is harmless and gives nothing once
    // more.
    EXPECT_EQ(next_restart_relevant_arg(args, position), std::nullopt);
}

}  // namespace
}  // namespace kestrum
