/*
 * Checks how the shared tuning values and a few environment variables turn into a pipeline's
 * override list, the optional summary line and the collision suffix. The tests write to the one
 * object behind precise_tuning(), directly or through setters such as set_sharp_k, and then call
 * the function under test, which reads that object. Because this state outlives a test, the
 * fixture resets it on both sides, and loops over several settings reset it again before each one.
 * A setting therefore has to be stored after the reset and before the list or line is built.
 */
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/precise_tuning.hpp"
#include "precise/precise_options.hpp"
#include "support/scoped_env.hpp"
#include "support/tuning_reset.hpp"

namespace kestrum {
namespace {

// The environment members are constructed before the constructor body and destroyed after the
// destructor body, so both resets run while the three variables are under the fixture's control.
// Resetting at both ends keeps a test from inheriting values and from leaving its own behind.
class PreciseOptions : public ::testing::Test {
protected:
    PreciseOptions() { test::reset_precise_tuning(); }
    ~PreciseOptions() override { test::reset_precise_tuning(); }

    ScopedEnv imem_{"KESTRUM_IMEM", nullptr};
    ScopedEnv no_mass_{"KESTRUM_IMEM_NOMASS", nullptr};
    ScopedEnv tunnel2_{"KESTRUM_TUNNEL2", nullptr};
};

// Returns a pointer into the list, so the list must outlive the result; pass a named list, not a
// temporary. A null result means the name is absent, which differs from an entry whose value is 0.
const double* find(const OverrideList& list, std::string_view name) {
    for (const auto& [entry, value] : list) {
        if (entry == name) return &value;
    }
    return nullptr;
}

TEST_F(PreciseOptions, InitialTuningAppendsTheDefaultEntriesInOrder) {
    const OverrideList own{{"ODD", 1}, {"FOUT", 0}};
    // The two runs differ in a single expected entry, PRECISE_MOVING. The comparison covers order
    // as well as values: the caller's own entries stay in front and the tuning entries follow.
    for (const bool moving : {false, true}) {
        const OverrideList expected{
            {"ODD", 1},          {"FOUT", 0},      {"MASS_F", 1.0},        {"PCUM", 1},     {"PRECISE_MOVING", moving ? 1 : 0},
            {"COLL", 1},         {"HRR_SIGMA", 0.98}, {"HRR_SIGMA_WALL", 1.0}, {"HRR_BULK1", 1}, {"COARSE_CS", 0.1},
            {"SPALDING", 1},     {"SHARP_K", 0.45}, {"IMEM", 1},           {"NO_MASS", 1},  {"NO_KUIL", 1},
            {"NO_CAP", 1},
        };
        EXPECT_EQ(precise_base_options(own, moving, 0.5), expected);
    }
}

TEST_F(PreciseOptions, TuningValuesShapeTheList) {
    struct Case {
        const char* what;
        std::function<void()> set;
        std::vector<std::pair<const char*, double>> present;
        std::vector<const char*> absent;
        const char* standard_error;
    };
    // Several rows pin group behaviour, where setting one member fills in the rest. Storing 0.1 at
    // index 1 of the attach group gives ATT_LO 0.1 and the default ATT_HI 0.6. The knik group
    // opens through index 0: setting index 2 alone yields no KNIK entries, while index 0 brings in
    // 0.45, 25 and 90 for the others. Y_FIX is the probe height divided by the cell size passed
    // below, 1.5 / 0.5 = 3.
    const Case cases[] = {
        {"Cumulant", [] { ASSERT_TRUE(parse_precise_collision("Cumulant")); }, {}, {"COLL", "HRR_SIGMA"}, ""},
        {"MRT", [] { ASSERT_TRUE(parse_precise_collision("mrt")); }, {{"COLL", 2}}, {"HRR_SIGMA", "HRR_BULK1"}, ""},
        {"hrrBulk 0.2", [] { precise_tuning().hrr_bulk.store(0.2); }, {{"HRR_BULK1", 0}}, {}, ""},
        {"sharpMix", [] { set_sharp_mix(0.3); }, {{"SHARP_TWO", 1}, {"SHARP_MIX", 0.3}}, {}, "kestrum sharpMix 0.3\n"},
        {"attLo alone", [] { set_sharp_attach(1, 0.1); }, {{"SHARP_ATTACH", 1}, {"ATT_LO", 0.1}, {"ATT_HI", 0.6}}, {}, ""},
        {"knikA alone", [] { set_sharp_k(2, 30); }, {}, {"KNIK_ON", "KNIK_A"}, ""},
        {"sharpKA alone",
         [] { set_sharp_k(0, 0.2); },
         {{"KNIK_ON", 1}, {"SHARP_K_A", 0.2}, {"SHARP_K_B", 0.45}, {"KNIK_A", 25}, {"KNIK_B", 90}},
         {},
         ""},
        {"probeMm 1.5", [] { precise_tuning().probe_mm.store(1.5); }, {{"Y_FIX", 3.0}}, {}, ""},
        {"probeMm 0", [] { precise_tuning().probe_mm.store(0.0); }, {}, {"Y_FIX"}, ""},
        {"sharpRamp -2", [] { set_sharp_ramp(-2); }, {}, {"SHARP_RAMP"}, ""},
        {"sharpRamp 2", [] { set_sharp_ramp(2); }, {{"SHARP_RAMP", 1}}, {}, ""},
        {"wallP6",
         [] { precise_tuning().wall_p6.store(1); },
         {{"PONSIN", 1}, {"PONSIN_OWN", 1}, {"NO_MASS", 1}, {"NO_KUIL", 1}, {"YC_OWN", 1}, {"PC", 1}},
         {"NO_CAP"},
         ""},
        {"KESTRUM_TUNNEL2", [] { setenv("KESTRUM_TUNNEL2", "1", 1); }, {{"TUNNEL2", 1}, {"P_OUT", 1}}, {}, ""},
        {"KESTRUM_IMEM 0", [] { setenv("KESTRUM_IMEM", "0", 1); }, {}, {"IMEM", "NO_MASS"}, ""},
        {"sharpApp j1",
         [] { set_sharp_app(4, 9); },
         {{"SHARP_APP", 1}, {"APP_LO", 0.15}, {"APP_HI", 0.45}, {"APP_J0", 2}, {"APP_J1", 9}},
         {},
         "kestrum sharpApp lo 0.15 hi 0.45 j 2..9\n"},
        {"sharpLead", [] { precise_tuning().sharp_lead.store(0.5); }, {{"SHARP_LEAD", 0.5}}, {}, "kestrum sharpLead 0.5, leadDeg 0\n"},
        {"turbLo", [] { set_sharp_two(5, 20); }, {{"SHARP_TWO", 1}, {"SHARP_TURB", 1}, {"TURB_LO", 20}, {"TURB_HI", 1000}}, {"SHARP_DIR"}, ""},
        {"coarseAll", [] { precise_tuning().coarse_all.store(1); }, {{"COARSE_CS", 0.1}, {"COARSE_ALL", 1}}, {}, ""},
        {"coarseCs 0", [] { set_coarse_cs(0); precise_tuning().coarse_all.store(1); }, {}, {"COARSE_CS", "COARSE_ALL"}, ""},
    };
    for (const Case& c : cases) {
        // Each row starts from the initial tuning with both variables unset. The guards must exist
        // before set() runs, because some rows call setenv directly and would otherwise carry over
        // into the next row.
        test::reset_precise_tuning();
        ScopedEnv tunnel2("KESTRUM_TUNNEL2", nullptr);
        ScopedEnv imem("KESTRUM_IMEM", nullptr);
        c.set();
        ::testing::internal::CaptureStderr();
        // The setter has already run when the capture starts, so the expected text is what
        // precise_base_options itself writes.
        const OverrideList list = precise_base_options({}, false, 0.5);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.standard_error) << c.what;
        for (const auto& [name, value] : c.present) {
            const double* found = find(list, name);
            // This has to be an ASSERT because the next line dereferences the pointer. A miss ends
            // the whole test, so the remaining rows are not tried.
            ASSERT_NE(found, nullptr) << c.what << ": no " << name;
            EXPECT_DOUBLE_EQ(*found, value) << c.what << ": " << name;
        }
        for (const char* name : c.absent) EXPECT_EQ(find(list, name), nullptr) << c.what << ": " << name;
    }
}

TEST_F(PreciseOptions, AConstantNamedTwiceReachesTheListOnce) {
    precise_tuning().wall_p6.store(1);
    // NO_MASS is in the initial list and also belongs to the P6 wall's entries, so two sources
    // name it here. MASS_F would be 1 by default; the caller's 0.5 has to win over that.
    const OverrideList list = precise_base_options({{"MASS_F", 0.5}}, false, 1.0);
    std::size_t no_mass = 0;
    for (const auto& entry : list) no_mass += entry.first == "NO_MASS";
    EXPECT_EQ(no_mass, 1u);
    EXPECT_EQ(*find(list, "MASS_F"), 0.5);  // the pipeline's own value stands
}

TEST_F(PreciseOptions, SummaryLineOfTheInitialValues) {
    const auto line = precise_summary_line(0.75);
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(line->starts_with(
        "Precise basis (BOTSING-BASIS): wall v085 log, SA (window) on, dimple limit off, U cap off (x1.5), MASS_F 1, "
        "RANS layer 0, collision HRR, Smagorinsky Cs 0.05, HRR sigma 0.98 / wall 1 / bulk-to-eq 1, sharp cos -1, "
        "sharp strength 0.45,"))
        << *line;
    EXPECT_NE(line->find(", log-wall probe 0 mm (finest cell 0.75 mm), log-wall real distance false, Spalding true, "),
              std::string::npos)
        << *line;
    EXPECT_TRUE(line->ends_with(
        "knik strength none, flow-weighted false, ramp 0 mm, attach none, two/dir/turb (0, 0, 0.5, 0.9, 0, 10, 1000), "
        "coarse Cs 0.1, HRR reuse/coarse/shared false/false/false"))
        << *line;
}

TEST_F(PreciseOptions, SummaryShowsGroupsAndTheP6Wall) {
    precise_tuning().wall_p6.store(1);
    // With no_kuil at 0 the line must still read "dimple limit off", since the P6 wall rules the
    // limit out by itself. The two group setters below give one member each, and the line shows
    // the whole group: attach index 2 set to 0.7 prints as (0.2, 0.7).
    precise_tuning().no_kuil.store(0);
    set_sharp_k(0, 0.2);
    set_sharp_attach(2, 0.7);
    precise_tuning().hrr_coarse.store(1);
    const auto line = precise_summary_line(1.0);
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(line->starts_with("Precise basis (BOTSING-BASIS): wall P6 (Ponsin, no mass corr., no dimple limit), "
                                  "SA (window) on, dimple limit off,"))
        << *line;
    EXPECT_NE(line->find("knik strength (0.2, 0.45, 25, 90),"), std::string::npos) << *line;
    EXPECT_NE(line->find("attach (0.2, 0.7),"), std::string::npos) << *line;
    EXPECT_TRUE(line->ends_with("HRR reuse/coarse/shared false/true/false")) << *line;
}

TEST_F(PreciseOptions, SummaryIsLeftOutOnlyWhenEveryValueIsQuiet) {
    PreciseTuning& t = precise_tuning();
    // The initial tuning is not quiet, so these five settings are switched off after the reset.
    // The collision settings keep their initial values, which shows that they do not bring up the
    // summary by themselves.
    const auto quiet = [&] {
        test::reset_precise_tuning();
        t.no_kuil.store(0);
        t.no_cap.store(0);
        t.spalding.store(0);
        t.sharp_k.store(kTuningUnset);
        set_coarse_cs(0);
    };
    quiet();
    EXPECT_EQ(precise_summary_line(1.0), std::nullopt);
    const std::function<void()> loud[] = {
        [&] { t.precise_sa.store(0); },   [&] { t.no_kuil.store(1); },       [&] { t.cap_u.store(2.0); },
        [&] { t.probe_mm.store(1.0); },   [&] { t.log_yc.store(1); },        [&] { set_sharp_k(1, 0.3); },
        [&] { t.sharp_flow.store(1); },   [&] { t.sharp_lead.store(0.1); },  [&] { set_sharp_ramp(1); },
        [&] { set_sharp_attach(0, 1); },  [&] { set_sharp_two(0, 1); },      [&] { set_coarse_cs(0.2); },
        [&] { t.hrr_shared.store(1); },   [&] { set_sharp_app(0, 1); },      [&] { t.wall_p6.store(1); },
    };
    for (std::size_t k = 0; k < std::size(loud); ++k) {
        // Going back to the quiet state first means that one setting alone has to bring the line
        // back. The number in a failure message is the position in the array above.
        quiet();
        loud[k]();
        EXPECT_NE(precise_summary_line(1.0), std::nullopt) << "setting " << k;
    }
}

TEST_F(PreciseOptions, CollisionSuffix) {
    EXPECT_EQ(precise_collision_suffix(),
              "; collision HRR (sigma 0.98, wall 1, bulk-to-eq 1), Smagorinsky Cs 0.05, C_DES 0.65, sharp cos -1");
    PreciseTuning& t = precise_tuning();
    // With the cumulant collision, a C_DES of 0.7 or unset leaves the suffix empty, while 0.5
    // brings it up. Once shown, the suffix lists all its values, including the HRR ones, and
    // prints the unset Smagorinsky constant as 0 and the unset sharp angle as cosine 0.94.
    ASSERT_TRUE(parse_precise_collision("cumulant"));
    t.smag_cs.store(0.0);
    t.c_des.store(0.7);
    t.sharp_deg.store(kTuningUnset);
    EXPECT_EQ(precise_collision_suffix(), "");
    t.c_des.store(kTuningUnset);
    t.smag_cs.store(kTuningUnset);
    EXPECT_EQ(precise_collision_suffix(), "");
    t.c_des.store(0.5);
    EXPECT_EQ(precise_collision_suffix(),
              "; collision cumulant (sigma 0.98, wall 1, bulk-to-eq 1), Smagorinsky Cs 0, C_DES 0.5, sharp cos 0.94");
}

}  // namespace
}  // namespace kestrum
