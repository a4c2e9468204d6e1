// A model that came over the link has no file behind its path: the project save, a flow-data
// recording's project copy and a saved flow loop write its triangles, and each reopens with
// the model the add-on sent.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/link/link_message_handling.hpp"
#include "app/link/link_service.hpp"
#include "app/project/open_project.hpp"
#include "app/project/project_save.hpp"
#include "app/record/freeze_loop_saving.hpp"
#include "app/record/open_recording.hpp"
#include "app/record/recording_test_support.hpp"
#include "app/shell/app_state.hpp"
#include "app/shell/frame_utilities.hpp"
#include "app/sim/solver_handle.hpp"
#include "app/user_folder_fixture.hpp"
#include "link/link_app_fixtures.hpp"
#include "link/link_peer.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kHello = R"({"type":"hello","id":1,"protocol":1,"client":"blender","client_version":"4.2"})";
std::string cube_model(const std::string& id) {
    return R"({"type":"model","id":)" + id +
           R"(,"vertex_count":8,"triangle_count":12,"settings":{"levels":1,"smallest_cell_mm":50}})";
}
// The cube's model.stl: an 84-byte head and 50 bytes for each of its 12 triangles.
constexpr std::size_t kCubeStlBytes = 84 + 50 * 12;

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The triangle count of a binary STL's head.
std::uint32_t stl_count(const std::string& bytes) {
    std::uint32_t count = 0;
    if (bytes.size() >= 84) std::memcpy(&count, bytes.data() + 80, sizeof count);
    return count;
}

// The window with its link listening, holding the 1 m cube an add-on sent through it; the
// working folder is a temporary one that holds a file named as the link names its models.
class LinkModelSaving : public test::UserFolderTest {
protected:
    void SetUp() override {
        UserFolderTest::SetUp();
        env_.set("TMPDIR", (appdata_ / "tmp").string());
        fs::create_directories(appdata_ / "tmp");
        fs::create_directories(appdata_ / "work");
        std::ofstream(appdata_ / "work" / "Blender model.stl") << "solid other\nendsolid other\n";
        ASSERT_EQ(::chdir((appdata_ / "work").c_str()), 0);

        app.link_port = test::free_port();
        run_blender_link_service(app);
        ASSERT_TRUE(app.link && app.link->service);
        peer.emplace(app.link->service->port);
        ASSERT_NE(test::reply_to(*peer, kHello).find(R"("type":"hello")"), std::string::npos);
        ASSERT_EQ(model_reply(cube_model("\"cube\""), cube_payload()), R"({"id":"cube","type":"ack"})");
        ASSERT_TRUE(app.scene_source);
    }

    void TearDown() override {
        stop_link_service(link_side(app));
        drop_app_state(app);
        (void)::chdir(working_.c_str());
        UserFolderTest::TearDown();
    }

    // The window's answer to a model the add-on sends, handled by the window's link ticks
    // while the add-on waits for it; the settings and domain it pushes on its own are passed over.
    std::string model_reply(std::string_view header, const std::vector<std::uint8_t>& payload) {
        if (!peer->send(test::frame_with_payload(header, payload))) return "(not sent)";
        std::atomic<bool> answered = false;
        std::string text = "(no frame)";
        std::thread add_on([&] {
            for (;;) {
                const test::PeerRead read = peer->read();
                if (read.outcome != test::PeerRead::Frame) break;
                if (read.text.find(R"("type":"settings")") != std::string::npos ||
                    read.text.find(R"("type":"domain")") != std::string::npos)
                    continue;
                text = read.text;
                break;
            }
            answered = true;
        });
        ::testing::internal::CaptureStdout();
        while (!answered) {
            run_blender_link_service(app);
            std::this_thread::sleep_for(1ms);
        }
        add_on.join();
        out = ::testing::internal::GetCapturedStdout();
        finish_build(app);
        return text;
    }

    // The folder holds the cube as model.stl and opens with its 12 triangles.
    static void expect_cube_project(const fs::path& folder) {
        const std::string stl = read(folder / "model.stl");
        EXPECT_EQ(stl.size(), kCubeStlBytes);
        EXPECT_EQ(stl.substr(0, 19), "kestrum Blender mod");
        EXPECT_EQ(stl_count(stl), 12u);
        AppState opened = default_app_state();
        ::testing::internal::CaptureStdout();
        const bool open = open_project(opened, folder, false);
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(open) << opened.status_message;
        ASSERT_TRUE(opened.scene_source && opened.scene_source->mesh);
        EXPECT_EQ(opened.scene_source->mesh->triangles.size(), 12u);
        drop_app_state(opened);
    }

    fs::path working_ = fs::current_path();
    std::string out;  // what the window printed while it handled the last model
    AppState app = default_app_state();
    std::optional<test::Peer> peer;
};

TEST_F(LinkModelSaving, SaveWritesTheReceivedTrianglesAndReopens) {
    const fs::path folder = appdata_ / "projects" / "Cube";
    ASSERT_TRUE(save_project(app, folder, "Cube", ProjectSaver::Save)) << app.status_message;
    expect_cube_project(folder);
}

TEST_F(LinkModelSaving, ARecordingsProjectCopyHoldsTheReceivedTriangles) {
    const fs::path folder = appdata_ / "recordings" / "r1";
    const auto saved = save_project_from_frame(folder, "r1", &*app.scene_source, app.settings, true);
    ASSERT_TRUE(saved) << saved.error();
    expect_cube_project(folder);
}

TEST_F(LinkModelSaving, AFlowLoopAndTheProjectsFreezeCopyHoldTheReceivedTriangles) {
    app.solver = std::make_shared<SolverHandle>();
    app.solver->views = ViewsCopy{test::recording_views(), 1};
    app.freeze = std::make_shared<FreezeLoop>(test::memory_loop({10, 20, 30}, 16, 10));

    const fs::path loop = appdata_ / "loops" / "cube";
    EXPECT_EQ(save_freeze_loop_animation(app, loop, "cube"),
              fmt::format("Flow loop saved in {} · 3 frames. Reopen with Open recording.", loop.string()));
    expect_cube_project(loop);
    AppState reopened;
    ASSERT_TRUE(open_recording(reopened, loop));
    ASSERT_TRUE(reopened.waiting_recording);
    EXPECT_EQ(reopened.waiting_recording->frames.size(), 3u);

    app.settings.freeze_save = true;
    const fs::path project = appdata_ / "projects" / "Cube";
    const std::string notice = save_project_freeze_copy(app, project, "Cube");
    EXPECT_TRUE(notice.starts_with(" · Freeze loop saved in recordings/")) << notice;
    ASSERT_TRUE(fs::is_directory(project / "recordings"));
    for (const auto& copy : fs::directory_iterator(project / "recordings")) expect_cube_project(copy.path());
    app.solver.reset();
}

// The ground is measured from where the domain's own model stood, however far a later model
// that kept the domain was raised.
TEST_F(LinkModelSaving, AModelBelowTheGroundIsRefusedAfterARaisedOneKeptTheDomain) {
    EXPECT_EQ(model_reply(cube_model("2"), cube_payload(0.05f)), R"({"id":2,"type":"ack"})");
    EXPECT_NE(out.find("domain kept, shift 0.0000 0.0500 0.0000 m, clearance 0.0500 m"), std::string::npos) << out;
    EXPECT_EQ(model_reply(cube_model("3"), cube_payload(-0.03f)),
              R"({"id":3,"message":"Model is below the ground: move it up.","type":"error"})");
    EXPECT_EQ(out.find("domain kept"), std::string::npos) << out;
    // Raised again above where the first stood, it keeps the domain with its own clearance.
    EXPECT_EQ(model_reply(cube_model("4"), cube_payload(0.02f)), R"({"id":4,"type":"ack"})");
    EXPECT_NE(out.find("domain kept, shift 0.0000 0.0200 0.0000 m, clearance 0.0200 m"), std::string::npos) << out;
}

}  // namespace
}  // namespace kestrum
