// What the frame makes of --anim: a request named "check" for a video exactly when the file
// name ends in ".mp4", else for a flow loop in that folder, taken only once the --freeze run
// has a complete loop that plays.
#include "app/view/animation_frame.hpp"

#include <gtest/gtest.h>

#include "app/shell/app_state.hpp"

namespace kestrum {
namespace {

TEST(AnimOption, AVideoExactlyWhenTheFileNameEndsInMp4) {
    const struct {
        const char* path;
        bool video;
    } cases[] = {
        {"/tmp/run/out.mp4", true}, {"out.mp4", true},         {"/tmp/run/out.MP4", false},
        {"/tmp/run/out.mp4x", false}, {"/tmp/run/folder", false}, {"/tmp/run/..", false},
        {"/tmp/run/folder/", false},  {"/tmp/run.mp4/loops", false},
    };
    for (const auto& c : cases) {
        const SaveAnimationRequest request = anim_option_request(3.0, c.path);
        EXPECT_EQ(request.mp4, c.video) << c.path;
        EXPECT_EQ(request.name, "check");
        EXPECT_EQ(request.seconds, 3.0);
        EXPECT_EQ(request.path, std::filesystem::path(c.path));
    }
}

TEST(AnimOption, BecomesARequestOnlyOnceTheFreezeRunPlaysItsFinishedLoop) {
    const struct {
        const char* name;
        std::uint8_t freeze_phase;
        bool playing;
        bool taken;
    } cases[] = {
        {"loop still recording", 2, true, false},
        {"finished, not playing", 3, false, false},
        {"finished and playing", 3, true, true},
    };
    for (const auto& c : cases) {
        AppState app;
        app.anim_at = std::make_pair(3.0, std::string("/tmp/out.mp4"));
        app.freeze_phase = c.freeze_phase;
        app.freeze_playing = c.playing;
        run_save_animation(app);
        EXPECT_EQ(!app.anim_at.has_value(), c.taken) << c.name;
        // Without a loop of two frames the request is refused and the dialog stays open.
        EXPECT_EQ(app.save_animation_state.has_value(), c.taken) << c.name;
        EXPECT_FALSE(app.animation_export) << c.name;
    }
}

}  // namespace
}  // namespace kestrum
