// The diagnostics' pure parts: the dump schedule, block fingerprints, file names and
// meta.json, the wall table's sampling, averaging and text, and the profile line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "precise/precise_diagnostics.hpp"
#include "precise/precise_lr_layout.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

// The text reads end, start, directory, while the expected struct lists the directory first.
// Blanks around the two numbers and one leading plus are accepted; a minus, a blank inside a
// number and a value above the largest 64-bit integer are not. The directory is whatever follows
// the second comma, further commas and blanks included, and it may be empty.
TEST(PreciseDiagnostics, DumpScheduleParsing) {
    struct Case {
        const char* text;
        std::optional<PreciseDumpSchedule> want;
    };
    const Case cases[] = {
        {"10,5,out", PreciseDumpSchedule{"out", 10, 5}},
        {"5,10,out", PreciseDumpSchedule{"out", 5, 10}},  // parses; its window is empty
        {" 10 , 5 ,out", PreciseDumpSchedule{"out", 10, 5}},
        {"\t+10,+5, out ", PreciseDumpSchedule{" out ", 10, 5}},  // the directory is not trimmed
        {"10,5,a,b", PreciseDumpSchedule{"a,b", 10, 5}},
        {"10,5,", PreciseDumpSchedule{"", 10, 5}},
        {"18446744073709551615,0,d", PreciseDumpSchedule{"d", 18446744073709551615ull, 0}},
        {"10,5", std::nullopt},
        {"-10,5,out", std::nullopt},
        {"10,-5,out", std::nullopt},
        {",5,out", std::nullopt},
        {"10,+,out", std::nullopt},
        {"10,-,out", std::nullopt},
        {"1x,5,out", std::nullopt},
        {"1 0,5,out", std::nullopt},
        {"18446744073709551616,5,out", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = parse_dump_schedule(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        // Both sides are empty here, so there is nothing left to compare, and reading through the
        // empty optional would be undefined.
        if (!got) continue;
        EXPECT_EQ(got->directory, c.want->directory);
        EXPECT_EQ(got->end, c.want->end);
        EXPECT_EQ(got->start, c.want->start);
    }
}

// The listing's directory comes from the same text as the dump schedule: the comma inside "a,b" is
// kept, and a text that does not parse as a schedule gives no directory at all. The inner braces
// end the first ScopedEnv before the second one takes the same variable.
TEST(PreciseDiagnostics, BricksListingGoesToTheSchedulesDirectory) {
    {
        ScopedEnv dump("KESTRUM_DUMP", "10,5,a,b");
        EXPECT_EQ(lr_switches_from_env().dump_dir, std::optional<std::string>("a,b"));
    }
    ScopedEnv dump("KESTRUM_DUMP", "10,5");
    EXPECT_EQ(lr_switches_from_env().dump_dir, std::nullopt);
}

std::vector<std::byte> bytes_of(std::string_view text) {
    std::vector<std::byte> out;
    for (const char c : text) out.push_back(static_cast<std::byte>(c));
    return out;
}

TEST(PreciseDiagnostics, FingerprintsHashEachBlockWithFnv1a64) {
    // The standard's published values: the empty input is the offset basis; "a" and "foobar".
    EXPECT_EQ(fingerprint_blocks(bytes_of("a")), std::vector<std::uint64_t>{0xaf63dc4c8601ec8cull});
    EXPECT_EQ(fingerprint_blocks(bytes_of("foobar")), std::vector<std::uint64_t>{0x85944171f73967e8ull});
    EXPECT_TRUE(fingerprint_blocks({}).empty());

    // Even a block of zeros has a hash that depends on its length: the xor with a zero byte
    // changes nothing, but the multiplication still takes place for each byte.
    const std::vector<std::byte> zeros(3584, std::byte{0});
    EXPECT_EQ(fingerprint_blocks(zeros), std::vector<std::uint64_t>{0x56866feaf4983b25ull});

    // Exactly twice 3584 bytes: two hashes of 8 bytes, with no third one for an empty rest.
    const std::vector<std::byte> two_bricks(7168, std::byte{0});
    EXPECT_EQ(fingerprint_blocks(two_bricks).size() * 8, 16u);

    // 4000 bytes: a whole block, then one over the last 416 bytes only.
    std::vector<std::byte> uneven(4000, std::byte{0});
    // The changed byte is the first of the second block, so the first hash must stay that of a
    // block of zeros.
    uneven[3584] = std::byte{'a'};
    const std::vector<std::uint64_t> hashes = fingerprint_blocks(uneven);
    ASSERT_EQ(hashes.size(), 2u);
    EXPECT_EQ(hashes[0], 0x56866feaf4983b25ull);
    std::vector<std::byte> tail(416, std::byte{0});
    tail[0] = std::byte{'a'};
    EXPECT_EQ(hashes[1], fingerprint_blocks(tail)[0]);
    // One more zero byte must change the hash. This shows that a short last block is hashed at its
    // own length and not padded with zeros.
    tail.push_back(std::byte{0});
    EXPECT_NE(hashes[1], fingerprint_blocks(tail)[0]);
}

TEST(PreciseDiagnostics, StatStemAndMetaJson) {
    EXPECT_EQ(precise_stat_stem(100), "s0000100");
    EXPECT_EQ(precise_stat_stem(0), "s0000000");
    // Seven digits are the least width and not a limit, so an eight-digit step is written in full.
    EXPECT_EQ(precise_stat_stem(12345678), "s12345678");

    std::vector<PreciseLevel> levels(2);
    levels[0].dims = {10, 6, 4};
    levels[0].cell_count = 240;
    // The first two triples reach the JSON text; the third member does not. A level without a
    // child box is written with null.
    levels[0].child_box = PreciseChildBox{{2, 1, 0}, {7, 4, 2}, 0};
    levels[1].dims = {14, 10, 6};
    levels[1].cell_count = 840;
    const std::vector<std::string> objects = precise_meta_json(levels);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0], R"({"dims":[10,6,4],"n":240,"child_box":[[2,1,0],[7,4,2]]})");
    EXPECT_EQ(objects[1], R"({"dims":[14,10,6],"n":840,"child_box":null})");
}

TEST(PreciseDiagnostics, NewestFieldFollowsTheLevelsOwnStepCount) {
    // The addresses of the two members are compared and no contents, so the level needs no device
    // and no real buffers.
    PreciseLevel level;
    level.field = {};
    for (const std::uint64_t steps : {0u, 1u, 2u, 7u, 14u}) {
        level.step_count = steps;
        EXPECT_EQ(&precise_newest_field(level), steps % 2 == 1 ? &level.previous_field : &level.field) << steps;
    }
}

TEST(PreciseDiagnostics, WallTableSamplesEveryNthCallOfTheProcess) {
    std::vector<std::uint64_t> sampled;
    for (std::uint64_t call = 0; call < 12; ++call) {
        // The function takes the number of calls made before this one. With an interval of 4 it
        // picks 3, 7 and 11, which are the 4th, 8th and 12th call.
        if (precise_wall_diag_samples(call, 4)) sampled.push_back(call + 1);  // as the n-th call
    }
    EXPECT_EQ(sampled, (std::vector<std::uint64_t>{4, 8, 12}));
    for (std::uint64_t call = 0; call < 5; ++call) EXPECT_TRUE(precise_wall_diag_samples(call, 1));
}

// The accumulator carries the sum over the calls. The second column takes -2, 4 and 7: the means
// are -2, then 2 / 2 = 1, then 9 / 3 = 3. A sample of another length cannot be added to the old
// ones, so the count starts again at 1.
TEST(PreciseDiagnostics, WallMeanRestartsWhenTheSampleLengthChanges) {
    WallDiagAccumulator acc;
    EXPECT_EQ(wall_diag_mean(acc, std::vector<float>{1.0f, -2.0f}), (std::vector<float>{1.0f, -2.0f}));
    EXPECT_EQ(wall_diag_mean(acc, std::vector<float>{2.0f, 4.0f}), (std::vector<float>{1.5f, 1.0f}));
    EXPECT_EQ(wall_diag_mean(acc, std::vector<float>{0.0f, 7.0f}), (std::vector<float>{1.0f, 3.0f}));
    EXPECT_EQ(acc.samples, 3u);
    EXPECT_EQ(wall_diag_mean(acc, std::vector<float>{8.0f}), (std::vector<float>{8.0f}));
    EXPECT_EQ(acc.samples, 1u);
}

TEST(PreciseDiagnostics, WallCsvHeadersAndLines) {
    EXPECT_EQ(kWallDiagHeader.size(), 115u);
    EXPECT_EQ(kWallDiagImemHeader.size(), 119u);

    // The entries left at zero fill the columns between; the others cover the cases of the number
    // text: whole floats without a decimal point, small and large values without an exponent, NaN
    // and infinity.
    std::vector<float> record(28, 0.0f);
    record[0] = 5.0f;
    record[1] = 3.0f;
    record[3] = 2.0f;
    record[4] = 0.1f;
    record[5] = -1e-7f;
    record[6] = std::numeric_limits<float>::quiet_NaN();
    record[7] = std::numeric_limits<float>::infinity();
    record[27] = 1.5e6f;
    std::vector<float> two = record;
    // Two records of 28 floats one after the other. The number of lines is the smaller of the wall
    // list's length and the records present, so a list of 5 still gives two lines.
    two.insert(two.end(), record.begin(), record.end());
    const std::string line = "5,3,0,2,0.1,-0.0000001,NaN,inf,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1500000\n";

    struct Case {
        std::uint32_t wall_list;
        bool imem;
        std::string want;
    };
    const Case cases[] = {
        {2, false, std::string(kWallDiagHeader) + line + line},
        {1, true, std::string(kWallDiagImemHeader) + line},
        {5, false, std::string(kWallDiagHeader) + line + line},  // a window's longer list stops at the last record
        {0, false, std::string(kWallDiagHeader)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wall_list);
        EXPECT_EQ(wall_diag_csv(two, c.wall_list, c.imem), c.want);
    }
}

TEST(PreciseDiagnostics, ProfileDueWhenTheCallCrossedAMultipleOf256) {
    struct Case {
        std::uint64_t counter, steps;
        bool due;
    };
    // A line is due when the counter's remainder by 256 is below the steps just taken. After 32
    // steps 287 leaves 31, so 256 was among them; 288 leaves 32, so it was not.
    const Case cases[] = {{256, 32, true}, {255, 32, false}, {287, 32, true}, {288, 32, false}, {260, 5, true},
                          {261, 5, false}, {512, 1, true},   {0, 0, false},   {0, 2, true}};
    for (const Case& c : cases) {
        EXPECT_EQ(precise_profile_due(c.counter, c.steps), c.due) << c.counter << " after " << c.steps;
    }
}

TEST(PreciseDiagnostics, ProfileLineSortsByTotalAndLeavesTheReductionOut) {
    // The entries are name, milliseconds and number of runs. Both reductions stay out of the total
    // whatever their case, yet keep their own place in the list. The order is by falling time,
    // with a before c on equal times as in the input. Three runs of c in two steps are 1.5,
    // printed as 2x.
    const std::vector<PreciseTimingTotal> totals{
        {"a", 2.0, 4}, {"reduceB", 10.0, 2}, {"b", 6.0, 8}, {"c", 2.0, 3}, {"REDUCE2", 1.0, 2}};
    // Two steps: 10 ms of kernels without the reduction is 5 ms a step; 1e7 updates in 5 ms.
    EXPECT_EQ(precise_profile_line(totals, 2, 10'000'000),
              "Precise base kernels per coarse step: total 5.000 ms (2000 MLUPS); reduceB 5.000 (1x); b 3.000 (4x);"
              " a 1.000 (2x); c 1.000 (2x); REDUCE2 0.500 (1x);");
    // No step yet: the averages divide by 1.
    EXPECT_EQ(precise_profile_line(std::vector<PreciseTimingTotal>{{"x", 0.5, 3}}, 0, 1000),
              "Precise base kernels per coarse step: total 0.500 ms (2 MLUPS); x 0.500 (3x);");
}

}  // namespace
}  // namespace kestrum
