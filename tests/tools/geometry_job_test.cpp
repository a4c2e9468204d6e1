/*
 * Runs whole geometry jobs in-process, checking the printed report on success and the returned
 * error on failure. Each case starts from cube_job() and changes only the settings that matter to
 * it. Standard output is captured around each run.
 */
#include "kestrum-geometry/geometry_job.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrum {
namespace {

using ::testing::HasSubstr;

GeometryJob cube_job() {
    GeometryJob job;
    job.stl_path = std::string(KESTRUM_ASSETS) + "/cube.stl";
    job.smallest_cell_mm = 50.0;
    job.levels = 1;
    return job;
}

TEST(GeometryJob, BuildsEveryLevelOfTheBundledCube) {
    testing::internal::CaptureStdout();
    const auto done = run_geometry_job(cube_job());
    // Capture ends before the first assertion; otherwise a failure would return with standard
    // output still redirected and its message hidden.
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_THAT(out, HasSubstr("16 triangles read"));
    EXPECT_THAT(out, HasSubstr("Mesh check: 0 duplicate triangles removed, 0 open edges"));
    EXPECT_THAT(out, HasSubstr("frontal area 1.000 m²"));
    EXPECT_THAT(out, HasSubstr("level 1: "));
}

TEST(GeometryJob, ReportsTheFirstFailure) {
    struct Case {
        const char* name;
        GeometryJob job;
        const char* error;
    };
    GeometryJob missing = cube_job();
    missing.stl_path = "/nonexistent/model.stl";
    // Only the front axis changes, so this case relies on the job's default up axis lying along z.
    GeometryJob same_axes = cube_job();
    same_axes.front_axis = "-z";
    GeometryJob too_coarse = cube_job();
    too_coarse.smallest_cell_mm = 400.0;
    too_coarse.levels = 0;
    for (const Case& c : {Case{"missing file", missing, "Could not open /nonexistent/model.stl"},
                          Case{"same axes", same_axes, "up and front must use different axes"},
                          Case{"cell too large", too_coarse, "smallest cell size is too large"}}) {
        testing::internal::CaptureStdout();
        const auto done = run_geometry_job(c.job);
        // The text is dropped, but the call is needed: googletest allows one capture at a time,
        // and the next case starts another.
        testing::internal::GetCapturedStdout();
        ASSERT_FALSE(done.has_value()) << c.name;
        EXPECT_THAT(done.error(), HasSubstr(c.error)) << c.name;
    }
}

}  // namespace
}  // namespace kestrum
