// The kestrum executable as the Blender add-on meets it: a hidden run with the built-in
// settings listens for the add-on on the loopback address at port 47615, serves one add-on
// at a time and answers the messages its window handles. Runs as a test of its own that
// holds the port's lock, so no other program of the test run listens there meanwhile.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/record/video_probe.hpp"
#include "link/link_app_fixtures.hpp"
#include "link/link_peer.hpp"
#include "support/program_run.hpp"
#include "support/test_wait.hpp"
#include "support/program_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrum::test::Peer;
using kestrum::test::PeerRead;

// After its hello the program pushes its settings (and later its tunnel) to the add-on when
// they change, so a reply or the close may come after such frames.
bool pushed_by_the_program(const PeerRead& read) {
    return read.outcome == PeerRead::Frame && (read.text.find(R"("type":"settings")") != std::string::npos ||
                                               read.text.find(R"("type":"domain")") != std::string::npos);
}

PeerRead read_past_pushes(const Peer& peer) {
    PeerRead read = peer.read();
    while (pushed_by_the_program(read)) read = peer.read();
    return read;
}

std::string answer_to(const Peer& peer, std::string_view json) {
    if (!peer.send_frame(json)) return "(not sent)";
    const PeerRead reply = read_past_pushes(peer);
    return reply.outcome == PeerRead::Frame ? reply.text : "(no frame)";
}

constexpr std::uint16_t kLinkPort = 47615;
constexpr const char* kHello = R"({"type":"hello","id":1,"protocol":1,"client":"blender","client_version":"4.2"})";

// A listening socket of the system's TCP tables (/proc/net/tcp or tcp6).
struct Listener {
    std::string address;  // as the table writes it: hexadecimal, in the kernel's byte order
    std::string inode;
};

// The listening sockets at `port` in one table.
std::vector<Listener> listeners_at(const char* table, std::uint16_t port) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // the column names
    std::vector<Listener> found;
    char port_text[8];
    std::snprintf(port_text, sizeof port_text, "%04X", port);
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const std::size_t colon = local.rfind(':');
        if (colon == std::string::npos || state != "0A") continue;
        if (local.substr(colon + 1) == port_text) found.push_back({local.substr(0, colon), inode});
    }
    return found;
}

std::vector<Listener> listeners_at_port() {
    std::vector<Listener> all = listeners_at("/proc/net/tcp", kLinkPort);
    for (Listener& l : listeners_at("/proc/net/tcp6", kLinkPort)) all.push_back(std::move(l));
    return all;
}

// Whether process `pid` holds the socket with this inode.
bool process_holds_socket(int pid, const std::string& inode) {
    std::error_code error;
    const std::string wanted = "socket:[" + inode + "]";
    for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", error)) {
        std::error_code link_error;
        if (fs::read_symlink(entry.path(), link_error).string() == wanted) return true;
    }
    return false;
}

template <class Done>
bool within(std::chrono::seconds limit, Done done) {
    const auto until = std::chrono::steady_clock::now() + kestrum::test::test_wait(limit);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The started program, ended and collected when the test leaves, however it leaves. Its
// hidden window draws the few frames a second of every started program (start_program).
class HiddenRun {
public:
    // `extra_env` holds further "NAME=value" variables of the program, such as test switches.
    explicit HiddenRun(const fs::path& folder, const std::vector<std::string>& extra_env = {}) {
        std::vector<std::string> env = {"APPDATA=" + folder.string(), "LOCALAPPDATA=" + (folder / "local").string(),
                                        kestrum::test::shared_driver_cache_variable()};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        started_ = kestrum::test::start_program({kestrum::test::program_path(), {"--hidden"}, env, folder, "", 180s});
    }
    HiddenRun(HiddenRun&& other) noexcept : started_(std::move(other.started_)), ended_pid_(other.ended_pid_) {
        other.started_.pid = -1;
    }
    HiddenRun& operator=(HiddenRun&&) = delete;
    ~HiddenRun() { (void)end(); }

    int pid() const { return started_.pid; }
    // Looked at without collecting the program, so that end() still has how it ended.
    bool running() const {
        siginfo_t info{};
        if (started_.pid <= 0) return false;
        return ::waitid(P_PID, static_cast<id_t>(started_.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }

    // Ends the program and collects it, so no process of the test stays behind.
    kestrum::test::ProgramOutcome end() {
        if (started_.pid <= 0) return {};
        ::kill(started_.pid, SIGTERM);
        const kestrum::test::ProgramOutcome outcome = kestrum::test::wait_for_program(started_);
        ended_pid_ = started_.pid;
        started_.pid = -1;
        return outcome;
    }
    std::optional<int> ended_pid() const { return ended_pid_; }

private:
    kestrum::test::StartedProgram started_;
    std::optional<int> ended_pid_;
};

class LinkProgram : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("kestrum-link-program-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "kestrum");
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path folder_;
};

// Starts hidden runs until one of them holds the port, for up to kPortTries of wall time: the
// tests of other test programs that tick a window with the built-in settings hold the port
// while they run, one after another on a busy machine, and a run started meanwhile listens
// nowhere. Else what the first and the last tries met, with the output of a run that ended.
constexpr std::chrono::seconds kPortTries = 600s;

std::expected<HiddenRun, std::string> run_holding_the_port(const fs::path& folder,
                                                           const std::vector<std::string>& extra_env = {}) {
    const auto until = std::chrono::steady_clock::now() + kestrum::test::test_wait(kPortTries);
    std::string first, last;
    int attempt = 0;
    while (attempt == 0 || std::chrono::steady_clock::now() < until) {
        ++attempt;
        std::string met;
        if (!within(60s, [] { return listeners_at_port().empty(); })) {
            met = "another program held the port";
        } else {
            HiddenRun run(folder, extra_env);
            if (run.pid() <= 0) return std::unexpected("no program started");
            (void)within(120s, [&] { return !listeners_at_port().empty() || !run.running(); });
            const std::vector<Listener> listening = listeners_at_port();
            if (run.running() && listening.size() == 1 && process_holds_socket(run.pid(), listening[0].inode))
                return run;
            const bool ended = !run.running();
            const kestrum::test::ProgramOutcome outcome = run.end();
            met = ended ? "the run ended (exit code " + std::to_string(outcome.code) + "):\n" + outcome.out + outcome.err
                        : std::to_string(listening.size()) + " listeners at the port, none of them the run";
        }
        (attempt == 1 ? first : last) = "try " + std::to_string(attempt) + ": " + met;
    }
    return std::unexpected("no hidden run came to listen on port 47615 in " + std::to_string(attempt) + " tries:\n" +
                           first + (last.empty() ? "" : "\n" + last));
}

constexpr const char* kCubeAnimationSettings = R"({"levels":1,"smallest_cell_mm":50})";

// A small run of the cube: the Fast solver without refinement, 160 mm cells (six across the
// cube) and a tunnel reaching half a cube length beside and above it, the least in front and
// behind, so the flow passes through it in about 400 steps; the program's ramp factor
// shortens the soft start to 160 steps. How long it takes to settle depends on the machine's
// load, so the waits on an animation below catch a hang, not a slow machine.
constexpr const char* kSmallCubeRunSettings =
    R"({"solver":"fast","levels":0,"smallest_cell_mm":160,"domain_preset":"custom","dom_front":1,"dom_back":2,)"
    R"("dom_side":0.5,"dom_top":0.5})";
constexpr const char* kShortRamp = "KESTRUM_RAMP_X=0.1";

// How long a test waits for each step of an animation: its settling and wait for the start,
// its playback, its end. On a busy machine the settling alone took minutes.
constexpr std::chrono::seconds kAnimationWait = 300s;

// The animation message of the 1 m cube moved 0.1 m along x in each of three Blender frames;
// `options` are further members of its header, each followed by a comma; `settings` is the
// run's settings object.
std::string moving_cube_animation(const std::string& options, const std::string& flow_seconds_per_frame,
                                  const std::string& settings = kCubeAnimationSettings) {
    const std::string identity = "[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1]";
    const auto moved = [](const char* x) { return std::string("[1,0,0,") + x + ",0,1,0,0,0,0,1,0,0,0,0,1]"; };
    return R"({"type":"animation",)" + options + R"("vertex_count":8,"triangle_count":12,"settings":)" + settings +
           R"(,"parts":[{"first":0,"count":12}],)"
           R"("moving":[{"part":0,"matrices":[)" + identity + "," + moved("0.1") + "," + moved("0.2") +
           R"(]}],"flow_seconds_per_frame":)" + flow_seconds_per_frame + "}";
}

// The next frame of this type that the program sends, past everything else it sends; none
// when the connection ends or the limit passes first.
std::optional<std::string> next_of_type(const Peer& peer, const std::string& type, std::chrono::seconds limit) {
    const std::string wanted = R"("type":")" + type + "\"";
    const auto until = std::chrono::steady_clock::now() + kestrum::test::test_wait(limit);
    while (std::chrono::steady_clock::now() < until) {
        const PeerRead read = peer.read();
        if (read.outcome == PeerRead::Frame && read.text.find(wanted) != std::string::npos) return read.text;
        if (read.outcome == PeerRead::Closed || read.outcome == PeerRead::Broken) return std::nullopt;
    }
    return std::nullopt;
}

// Whether some video.mp4 is left below the folder.
bool holds_a_video(const fs::path& folder) {
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
        if (entry.path().filename() == "video.mp4") return true;
    }
    return false;
}

TEST_F(LinkProgram, AHiddenRunListensOnTheLoopbackPortAndServesOneAddOnAtATime) {
    // A settings file naming another port is not read by a hidden run.
    std::ofstream(folder_ / "kestrum" / "settings.json") << R"({"linkListen":true,"linkPort":47999})";
    auto run = run_holding_the_port(folder_);
    ASSERT_TRUE(run) << run.error();

    // Listening: on 127.0.0.1 alone.
    const std::vector<Listener> listening = listeners_at_port();
    ASSERT_EQ(listening.size(), 1u);
    EXPECT_EQ(listening[0].address, "0100007F");
    EXPECT_TRUE(listeners_at("/proc/net/tcp6", kLinkPort).empty());
    EXPECT_TRUE(listeners_at("/proc/net/tcp", 47999).empty());

    // An add-on says hello; while it is connected a second one is turned away.
    Peer first(kLinkPort);
    ASSERT_TRUE(first.connected());
    EXPECT_NE(answer_to(first, kHello).find(R"("type":"hello")"), std::string::npos);
    {
        Peer second(kLinkPort);
        ASSERT_TRUE(second.connected());
        const PeerRead refused = second.read();
        ASSERT_EQ(refused.outcome, PeerRead::Frame);
        EXPECT_EQ(refused.text, R"({"id":null,"message":"Another Blender session is already connected.","type":"error"})");
        EXPECT_EQ(second.read().outcome, PeerRead::Closed);
    }
    // A message for the window is answered by its next frame.
    EXPECT_EQ(answer_to(first, R"({"type":"settings","id":5,"speed":100})"), R"({"id":5,"type":"ack"})");

    // Bye ends the session: the program closes the connection and takes the next add-on.
    ASSERT_TRUE(first.send_frame(R"({"type":"bye","id":2})"));
    EXPECT_EQ(read_past_pushes(first).outcome, PeerRead::Closed);
    Peer next(kLinkPort);
    ASSERT_TRUE(next.connected());
    EXPECT_NE(answer_to(next, kHello).find(R"("type":"hello")"), std::string::npos);
    EXPECT_EQ(answer_to(next, R"({"type":"settings","id":6,"solver":"mid","speed":350})"),
              R"({"id":6,"message":"Wind speed must be between 1 and 320 km/h.","type":"error"})");

    // Ended by the test: the process is gone and the port free again.
    run->end();
    ASSERT_TRUE(run->ended_pid());
    EXPECT_EQ(::kill(*run->ended_pid(), 0), -1);
    EXPECT_TRUE(within(10s, [] { return listeners_at_port().empty(); }));
}

TEST_F(LinkProgram, AnAnimationOfTheCubeIsQueuedAndAnnounced) {
    auto run = run_holding_the_port(folder_);
    ASSERT_TRUE(run) << run.error();
    Peer addon(kLinkPort);
    ASSERT_TRUE(addon.connected());
    EXPECT_NE(answer_to(addon, kHello).find(R"("type":"hello")"), std::string::npos);

    const std::string animation = moving_cube_animation(R"("id":"a1","start":"wait",)", "0.05");
    ASSERT_TRUE(addon.send(kestrum::test::frame_with_payload(animation, kestrum::cube_payload())));
    const PeerRead reply = read_past_pushes(addon);
    ASSERT_EQ(reply.outcome, PeerRead::Frame);
    EXPECT_EQ(reply.text, R"({"id":"a1","type":"ack"})");
    // A start for another id is refused; the waiting job takes its own.
    EXPECT_EQ(answer_to(addon, R"({"type":"animation_start","id":2,"animation_id":"b"})"),
              R"({"id":2,"message":"No loaded animation with this id.","type":"error"})");
    EXPECT_EQ(answer_to(addon, R"({"type":"animation_start","id":3,"animation_id":"a1"})"), R"({"id":3,"type":"ack"})");
    // The frontal image of the static model is made in the background meanwhile.
    std::this_thread::sleep_for(2s);

    const kestrum::test::ProgramOutcome outcome = run->end();
    EXPECT_NE(outcome.out.find("Animation: 3 frames, 0.050000 s flow per frame, 1 moving part(s)\n"), std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("Animation: route for heavy parts: CPU (auto)\n"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("Animation: frontal image of the static model in "), std::string::npos) << outcome.out;
}

TEST_F(LinkProgram, ARecordedAnimationSavesItsVideoWhereTheAddOnAsked) {
    auto run = run_holding_the_port(folder_, {kShortRamp});
    ASSERT_TRUE(run) << run.error();
    Peer addon(kLinkPort);
    ASSERT_TRUE(addon.connected());
    EXPECT_NE(answer_to(addon, kHello).find(R"("type":"hello")"), std::string::npos);

    // The folder of the destination does not exist yet.
    const fs::path video = folder_ / "anim" / "out.mp4";
    const std::string animation = moving_cube_animation(
        R"("id":5,"start":"wait","record":true,"fps":24,"video_path":")" + video.string() + R"(",)", "0.01",
        kSmallCubeRunSettings);
    ASSERT_TRUE(addon.send(kestrum::test::frame_with_payload(animation, kestrum::cube_payload())));
    const PeerRead reply = read_past_pushes(addon);
    ASSERT_EQ(reply.outcome, PeerRead::Frame);
    ASSERT_EQ(reply.text, R"({"id":5,"type":"ack"})");
    const std::optional<std::string> ready = next_of_type(addon, "animation_ready", kAnimationWait);
    if (!ready) FAIL() << "the animation never waited for its start\n" << run->end().out;
    EXPECT_EQ(*ready, R"({"animation_id":5,"frames":3,"id":null,"type":"animation_ready"})");
    EXPECT_EQ(answer_to(addon, R"({"type":"animation_start","id":6,"animation_id":5})"), R"({"id":6,"type":"ack"})");

    // Six positions (two a frame), each a model update of the run: a few seconds apiece.
    const std::optional<std::string> done = next_of_type(addon, "animation_done", kAnimationWait);
    const kestrum::test::ProgramOutcome outcome = run->end();
    ASSERT_TRUE(done) << outcome.out;
    EXPECT_EQ(*done, R"({"frames":3,"id":null,"type":"animation_done","video":")" + video.string() +
                         R"(","video_temporary":false})");
    EXPECT_NE(outcome.out.find("Animation: video recording switched on for this animation (Recording settings had none)\n"),
              std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("Animation finished at step "), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("Animation: video saved to " + video.string() + "\n"), std::string::npos) << outcome.out;
    const kestrum::test::ProbedVideo probed = kestrum::test::probe_video(video);
    ASSERT_TRUE(probed.read) << probed.error;
    EXPECT_EQ(probed.codec, "h264");
    EXPECT_GE(probed.frames, 1);
}

TEST_F(LinkProgram, ARecordedAnimationCancelledAtItsFirstPositionDiscardsItsRecording) {
    auto run = run_holding_the_port(folder_, {"KESTRUM_TEST_CANCEL_AT=0"});
    ASSERT_TRUE(run) << run.error();
    Peer addon(kLinkPort);
    ASSERT_TRUE(addon.connected());
    EXPECT_NE(answer_to(addon, kHello).find(R"("type":"hello")"), std::string::npos);

    const std::string animation = moving_cube_animation(R"("id":"c1","record":true,)", "0.01");
    ASSERT_TRUE(addon.send(kestrum::test::frame_with_payload(animation, kestrum::cube_payload())));
    const PeerRead reply = read_past_pushes(addon);
    ASSERT_EQ(reply.outcome, PeerRead::Frame);
    EXPECT_EQ(reply.text, R"({"id":"c1","type":"ack"})");

    const std::optional<std::string> done = next_of_type(addon, "animation_done", kAnimationWait);
    // The redraws after the end remove the recording's folder with its video.
    const bool discarded = within(20s, [&] { return !holds_a_video(folder_ / "local"); });
    const kestrum::test::ProgramOutcome outcome = run->end();
    ASSERT_TRUE(done) << outcome.out;
    EXPECT_EQ(*done, R"({"cancelled":true,"frames":0,"id":null,"type":"animation_done","video":null})");
    EXPECT_NE(outcome.out.find("Animation: video recording switched on for this animation (Recording settings had none)\n"),
              std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("Animation cancelled: recording discarded\n"), std::string::npos) << outcome.out;
    EXPECT_TRUE(discarded) << "the recording is still in the temporary folder";
}

}  // namespace
