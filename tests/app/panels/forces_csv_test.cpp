// The forces CSV: its summary, rows and suggested file name against hand-written texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/panels/forces_csv.hpp"
#include "app/shell/app_state.hpp"
#include "app/sim/run_setup.hpp"
#include "support/program_run.hpp"

namespace kestrum {
namespace {

// Checks the CSV export at two levels: forces_csv gets a hand-filled input and this fixed time,
// and export_forces_csv gathers its input from an AppState. CarRun and AppRun supply a complete
// baseline, and each test changes only the fields it is about. Most checks split the text into
// lines and address them by index: 0 to 18 are the summary, 19 is empty, 20 is the column header
// and the samples start at 21, so a new summary row shifts the indices after it. The time appears
// in file names as 2026-03-05-09-07, without the 42 seconds.
const CivilTime kMarchFifth{2026, 3, 5, 9, 7, 42};

// A finished Fast run on the car at 144 km/h (40 m/s) with a 4 m reference length: one D/U
// is 0.1 s.
struct CarRun {
    // The last sample has a wind of 0, which is written as an empty field and makes the summary
    // fall back to the run's speed. The 150 of the first sample appears only in its own row, never
    // in the summary.
    std::vector<ForceSample> history = {
        {1.0, 0.3, -0.04, 100.0, -10.0, 150.0},
        {2.0, 0.31, -0.05, 110.5, -12.25, 0.0},
    };
    ForcesCsvInput input() const {
        ForcesCsvInput in;
        in.averages = ForcesCsvInput::Averages{0.31234, -0.05, 123.456, -20.0, 4.5};
        in.steps = 2560;
        in.reference_length_m = 4.0;
        in.smallest_cell_mm = 120.0;
        in.history = history;
        // The frontal area and the refinement levels. The area also enters CdA: 0.31234 × 2.0 =
        // 0.62468.
        in.plan = ForcesCsvInput::Plan{2.0, 0};
        // Differs on purpose from the speed of 100 below, so the expected 144.0 km/h shows which
        // of the two the export took.
        in.run_speed_kmh = 144.0;
        in.model_name = "car.stl";
        in.solver_mode = "fast";
        in.speed = 100.0;
        in.speed_unit = "kmh";
        // A code that the export turns into a ground description; an unknown one such as "7" is
        // written as it stands.
        in.floor = "3";
        in.clearance_m = 0.15;
        in.sym = "1";
        return in;
    }
};

// Splits at CRLF, the line end the export writes. The empty line between summary and samples is
// kept, so it counts in the indices.
std::vector<std::string> lines_of(const std::string& text) { return test::lines_of(text, "\r\n"); }

// Compares the text as a whole, which also fixes the row order, the quoting and the number of
// decimals: the averaged Cd 0.31234 is cut to 0.3123, while the samples keep five places. At 40
// m/s, 123.456 N give 4938.24 W, written as 4.938 kW, and 2 D/U become 2 × 4 ÷ 40 = 0.2 s.
TEST(ForcesCsv, WholeTextOfAnAveragedRun) {
    const CarRun run;
    const auto csv = forces_csv(run.input(), kMarchFifth);
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->file_name, "windtunnel_car_2026-03-05-09-07.csv");
    EXPECT_EQ(csv->text,
              "\"Model\",\"car\"\r\n"
              "\"Solver\",\"Fast\"\r\n"
              "\"Refinement levels\",\"0\"\r\n"
              "\"Turbulence model\",\"Smagorinsky (LES)\"\r\n"
              "\"Wind speed (km/h)\",\"144.0\"\r\n"
              "\"Wind speed (m/s)\",\"40.00\"\r\n"
              "\"Smallest cell (mm)\",\"120.00\"\r\n"
              "\"Ground\",\"Stationary ground · wall model (log law)\"\r\n"
              "\"Ground clearance (m)\",\"0.15\"\r\n"
              "\"Symmetry\",\"half model\"\r\n"
              "\"Frontal area A (m2)\",\"2.00000\"\r\n"
              "\"Cd (time-averaged)\",\"0.3123\"\r\n"
              "\"Cl (time-averaged)\",\"-0.0500\"\r\n"
              "\"Drag (N)\",\"123.46\"\r\n"
              "\"Lift (N)\",\"-20.00\"\r\n"
              "\"CdA (m2)\",\"0.62468\"\r\n"
              "\"Drag power (kW)\",\"4.938\"\r\n"
              "\"Averaging start (D/U)\",\"4.50\"\r\n"
              "\"Steps\",\"2560\"\r\n"
              "\r\n"
              "t (D/U),t (s),Cd,Cl,Drag (N),Lift (N),Wind (km/h)\r\n"
              "1.000,0.10000,0.30000,-0.04000,100.000,-10.000,150.0\r\n"
              "2.000,0.20000,0.31000,-0.05000,110.500,-12.250,\r\n");
}

TEST(ForcesCsv, BeforeAveragingTheAveragedRowsAreEmpty) {
    const CarRun run;
    ForcesCsvInput in = run.input();
    in.averages.reset();
    in.plan.reset();
    // The solver's grid value takes precedence over the smallest_cell_mm of 120 that the baseline
    // still carries.
    in.grid_cell_mm = 119.5;
    in.floor = "7";
    in.clearance_m = 2.0;
    in.sym = "0";
    in.solver_mode = "mid";
    const auto lines = lines_of(forces_csv(in, kMarchFifth)->text);
    // Stops the test before the fixed indices below could read past the end.
    ASSERT_GE(lines.size(), 19u);
    const std::vector<std::string> expected = {
        "\"Refinement levels\",\"0\"",     "\"Turbulence model\",\"Spalart-Allmaras (DDES)\"",
        "\"Smallest cell (mm)\",\"119.50\"", "\"Ground\",\"7\"",
        "\"Ground clearance (m)\",\"2\"",    "\"Symmetry\",\"full model\"",
        "\"Frontal area A (m2)\",\"0.00000\"",
    };
    const std::vector<std::string> got = {lines[2], lines[3], lines[6], lines[7], lines[8], lines[9], lines[10]};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(lines[1], "\"Solver\",\"Mid\"");
    // Rows count from 1 here, so 12 to 18 are lines[11] to lines[17], from Cd to the averaging
    // start. CdA and drag power are empty too, although the missing plan leaves the area at
    // 0.00000 rather than blank. The steps after them do not depend on averaging.
    for (int row = 12; row <= 18; ++row) EXPECT_TRUE(lines[row - 1].ends_with("\",\"\"")) << lines[row - 1];
    EXPECT_EQ(lines[18], "\"Steps\",\"2560\"");
}

TEST(ForcesCsv, WindOfTheExport) {
    struct Case {
        double last_wind;
        std::optional<double> run_speed;
        double speed;
        const char* unit;
        const char* line;
    };
    // In order of precedence: the last sample's wind if it is not 0, then the run's speed, then
    // the entered speed converted from its unit. So 90 wins over 144, 100 mph become 160.9 km/h,
    // and 25 m/s × 3.6 give 90.0 km/h.
    const Case cases[] = {
        {90.0, 144.0, 100.0, "kmh", "\"Wind speed (km/h)\",\"90.0\""},
        {0.0, std::nullopt, 100.0, "mph", "\"Wind speed (km/h)\",\"160.9\""},
        {0.0, std::nullopt, 25.0, "ms", "\"Wind speed (km/h)\",\"90.0\""},
        {0.0, std::nullopt, 77.0, "kmh", "\"Wind speed (km/h)\",\"77.0\""},
    };
    for (const Case& c : cases) {
        CarRun run;
        run.history.back().wind_kmh = c.last_wind;
        ForcesCsvInput in = run.input();
        in.run_speed_kmh = c.run_speed;
        in.speed = c.speed;
        in.speed_unit = c.unit;
        EXPECT_EQ(lines_of(forces_csv(in, kMarchFifth)->text)[4], c.line) << c.unit;
    }
}

TEST(ForcesCsv, NamesOfTheExport) {
    struct Case {
        std::optional<std::string> project;
        std::optional<std::string> model;
        const char* model_line;
        const char* file_name;
    };
    // The project name comes before the model's, and "model" stands in when both are missing.
    // Quotes are doubled in the CSV field but stay single in the file name. The model row drops
    // the endings ".stl" and ".STL" but keeps ".Stl", while the file name drops all three; a bare
    // "stl" without a dot is a name, not an ending.
    const Case cases[] = {
        {"say \"hi\"", "car.stl", "\"Model\",\"say \"\"hi\"\"\"", "windtunnel_say \"hi\"_2026-03-05-09-07.csv"},
        {"wing", "wing.STL", "\"Model\",\"wing\"", "windtunnel_wing_2026-03-05-09-07.csv"},
        {std::nullopt, "wing.STL", "\"Model\",\"wing\"", "windtunnel_wing_2026-03-05-09-07.csv"},
        {std::nullopt, "wing.Stl", "\"Model\",\"wing.Stl\"", "windtunnel_wing_2026-03-05-09-07.csv"},
        {std::nullopt, "stl", "\"Model\",\"stl\"", "windtunnel_stl_2026-03-05-09-07.csv"},
        {std::nullopt, std::nullopt, "\"Model\",\"model\"", "windtunnel_model_2026-03-05-09-07.csv"},
    };
    for (const Case& c : cases) {
        const CarRun run;
        ForcesCsvInput in = run.input();
        in.project_name = c.project;
        in.model_name = c.model;
        const auto csv = forces_csv(in, kMarchFifth);
        EXPECT_EQ(lines_of(csv->text)[0], c.model_line);
        EXPECT_EQ(csv->file_name, c.file_name);
    }
}

TEST(ForcesCsv, NothingWithoutHistory) {
    ForcesCsvInput in = CarRun{}.input();
    in.history = {};
    EXPECT_FALSE(forces_csv(in, kMarchFifth));
    EXPECT_EQ(csv_field(""), "\"\"");
    // Two quotes become six: each is doubled and the field gets one more at either end.
    EXPECT_EQ(csv_field("\"\""), "\"\"\"\"\"\"");
}

// The export of the application's run: the reference length, the wind and the grid come
// from the run (the settings it started with, its plan and the solver's grid report), not
// from settings edited since. The run started at 144 km/h (40 m/s) with a 4 m reference
// length, so one D/U is 0.1 s; the settings now say 2 m and 100 km/h.
struct AppRun {
    AppState state;
    AppRun() {
        state.settings.length = 2.0;
        state.settings.speed = 100.0;
        state.settings.clearance = 0.15;
        Settings started;
        started.length = 4.0;
        started.speed = 144.0;
        // Shows in the export only when neither a grid report nor a plan gives a cell size; with
        // the plan below, 125 is written instead.
        started.cell_min = 150.0;
        state.applied_settings = started;
        state.run_speed_kmh = 144.0;  // the wind the run started with
        state.run_info = RunStats{};
        RunStats& run = *state.run_info;
        run.steps = 2560;
        run.averaging = true;
        run.avg_cd = 0.32;
        run.avg_cl = -0.05;
        run.avg_drag_n = 120.0;
        run.avg_lift_n = -20.0;
        run.avg_start_du = 4.5;
        // Both winds are 0, so the last column stays empty and the summary's wind comes from
        // run_speed_kmh.
        state.force_history = {{1.0, 0.3, -0.04, 100.0, -10.0, 0.0}, {2.5, 0.31, -0.05, 110.5, -12.25, 0.0}};
        SetupSummary summary;
        summary.frontal_area = 2.0;
        summary.refinement_levels = 1;
        summary.finest_cell_mm = 125.0;
        state.setup_summary = summary;
        state.model_summary = ModelSummary{};
        state.model_summary->name = "car.stl";
    }
};

TEST(ExportForcesCsv, RowsOfTheRunAgainstHandComputedValues) {
    AppRun run;
    const auto csv = export_forces_csv(run.state);
    ASSERT_TRUE(csv);
    // Only the start is compared, because export_forces_csv is given no time and the rest of the
    // name cannot be fixed here.
    EXPECT_TRUE(csv->file_name.starts_with("windtunnel_car_")) << csv->file_name;
    const auto lines = lines_of(csv->text);
    // 19 summary lines, the empty line, the column header and two samples.
    ASSERT_EQ(lines.size(), 23u) << csv->text;
    const std::vector<std::string> summary(lines.begin(), lines.begin() + 19);
    EXPECT_EQ(summary, (std::vector<std::string>{
                           "\"Model\",\"car\"",
                           "\"Solver\",\"Fast\"",
                           "\"Refinement levels\",\"1\"",
                           "\"Turbulence model\",\"Smagorinsky (LES)\"",
                           "\"Wind speed (km/h)\",\"144.0\"",  // the run's wind, not the 100 of the settings
                           "\"Wind speed (m/s)\",\"40.00\"",
                           "\"Smallest cell (mm)\",\"125.00\"",  // the plan's finest cell
                           "\"Ground\",\"Stationary ground · wall model (log law)\"",
                           "\"Ground clearance (m)\",\"0.15\"",
                           "\"Symmetry\",\"half model\"",
                           "\"Frontal area A (m2)\",\"2.00000\"",
                           "\"Cd (time-averaged)\",\"0.3200\"",
                           "\"Cl (time-averaged)\",\"-0.0500\"",
                           "\"Drag (N)\",\"120.00\"",
                           "\"Lift (N)\",\"-20.00\"",
                           "\"CdA (m2)\",\"0.64000\"",        // 0.32 × 2
                           "\"Drag power (kW)\",\"4.800\"",   // 120 N × 40 m/s
                           "\"Averaging start (D/U)\",\"4.50\"",
                           "\"Steps\",\"2560\"",
                       }));
    // t (s) = t (D/U) × 4 m ÷ 40 m/s.
    EXPECT_EQ(lines[21], "1.000,0.10000,0.30000,-0.04000,100.000,-10.000,");
    EXPECT_EQ(lines[22], "2.500,0.25000,0.31000,-0.05000,110.500,-12.250,");
}

// A live change from 216 to 150 km/h: the run started with 216 km/h, but the wind rows, t (s)
// and the drag power follow the 150 km/h last applied. 150 km/h is 41.667 m/s, so one D/U
// of the 4 m reference length is 0.096 s and 120 N give 5.000 kW.
TEST(ExportForcesCsv, AfterALiveSpeedChangeTheExportUsesTheWindLastApplied) {
    AppRun run;
    // Makes a wrong source visible: 216 km/h are 60 m/s, which would give 0.06667 s for one D/U
    // and 7.200 kW instead of the 0.09600 s and 5.000 kW expected below.
    run.state.applied_settings->speed = 216.0;
    run.state.run_speed_kmh = 150.0;
    const auto lines = lines_of(export_forces_csv(run.state)->text);
    ASSERT_EQ(lines.size(), 23u);
    EXPECT_EQ(lines[4], "\"Wind speed (km/h)\",\"150.0\"");
    EXPECT_EQ(lines[5], "\"Wind speed (m/s)\",\"41.67\"");
    EXPECT_EQ(lines[16], "\"Drag power (kW)\",\"5.000\"");
    EXPECT_EQ(lines[21], "1.000,0.09600,0.30000,-0.04000,100.000,-10.000,");
}

TEST(ExportForcesCsv, SmallestCellFromTheGridReportThenThePlanThenTheRunsSettings) {
    struct Case {
        const char* name;
        bool grid_report;
        bool plan;
        const char* line;
    };
    const Case cases[] = {
        {"grid report", true, true, "\"Smallest cell (mm)\",\"119.50\""},
        {"plan", false, true, "\"Smallest cell (mm)\",\"125.00\""},
        {"settings the run started with", false, false, "\"Smallest cell (mm)\",\"150.00\""},
    };
    for (const Case& c : cases) {
        AppRun run;
        if (c.grid_report) run.state.grid_report = GridReport{119.5, 39000, 1000};
        // Without a plan and a grid report, only the cell_min of the applied settings is left,
        // hence 150.00.
        if (!c.plan) run.state.setup_summary.reset();
        EXPECT_EQ(lines_of(export_forces_csv(run.state)->text)[6], c.line) << c.name;
    }
}

// A saved or opened project names the export; the model's file names it only without one.
TEST(ExportForcesCsv, TheProjectNamesTheExportBeforeTheModel) {
    struct Case {
        std::optional<std::string> project;
        std::optional<std::string> model;
        const char* model_line;
        const char* file_start;
    };
    const Case cases[] = {
        {"wing", "wing.STL", "\"Model\",\"wing\"", "windtunnel_wing_"},
        {"Mirror \"v2\"", "car.stl", "\"Model\",\"Mirror \"\"v2\"\"\"", "windtunnel_Mirror \"v2\"_"},
        {std::nullopt, "car.stl", "\"Model\",\"car\"", "windtunnel_car_"},
        {std::nullopt, std::nullopt, "\"Model\",\"model\"", "windtunnel_model_"},
    };
    for (const Case& c : cases) {
        AppRun run;
        run.state.project_name = c.project;
        // Removes the baseline's "car.stl" first, so that a case without a model really has none
        // and reaches the "model" fallback.
        run.state.model_summary.reset();
        if (c.model) {
            run.state.model_summary = ModelSummary{};
            run.state.model_summary->name = *c.model;
        }
        const auto csv = export_forces_csv(run.state);
        ASSERT_TRUE(csv);
        EXPECT_EQ(lines_of(csv->text)[0], c.model_line) << c.model_line;
        EXPECT_TRUE(csv->file_name.starts_with(c.file_start)) << csv->file_name;
    }
}

// Two separate runs, so that each lacks just one thing: the first still has its samples, the
// second still has its statistics. Either gap alone must be enough to give no export.
TEST(ExportForcesCsv, NothingWithoutARunOrItsHistory) {
    AppRun no_stats;
    no_stats.state.run_info.reset();
    EXPECT_FALSE(export_forces_csv(no_stats.state));
    AppRun no_history;
    no_history.state.force_history.clear();
    EXPECT_FALSE(export_forces_csv(no_history.state));
}

}  // namespace
}  // namespace kestrum
