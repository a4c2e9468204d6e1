/*
 * Drives the window side of the link frame by frame, without a window, and checks the status line,
 * the connection and the order of replies. Most link tests go through Window::frame, which hands
 * the settings to run_link_service, while a real Peer on loopback plays the add-on. Threads of the
 * link work between frames, so a test waits for a reply or a condition before it runs the frame
 * that should show the result. The last two tests need no socket: they check the reply texts and
 * the handling of a message against an AppState.
 */
#include "app/link/blender_settings_message.hpp"
#include "app/link/link_json.hpp"
#include "app/link/link_message_handling.hpp"
#include "app/link/link_service.hpp"
#include "app/shell/app_state.hpp"
#include "link/link_peer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrum {
namespace {

using test::eventually;
using test::Peer;

// One window frame of the link with the given settings; returns the status line.
struct Window {
    // Kept from frame to frame: the running service, its accept threads and the outbox live here.
    LinkWindowSide link;
    bool listen = true;
    double port = 0.0;
    // Asks the next frame to drop the connection and bind again; that frame sets it back to false.
    bool relisten = false;
    std::string status;
    std::vector<std::string> handled;
    // Has to be set before the frame that starts the service when a test wants a shorter limit.
    std::chrono::milliseconds write_limit = kLinkWriteLimit;

    void frame() {
        // The handler notes each message type and queues one outbox message numbered by the count
        // so far, so the peer can tell which message it followed. The returned ack answers the
        // message itself.
        run_link_service(link, LinkServiceFrame{listen, port, relisten, status, write_limit},
                         [&](const LinkMessage& message) {
                             handled.push_back(message.header.value("type", std::string()));
                             link.outbox.push_back(nlohmann::json{{"after", handled.size()}, {"type", "out"}});
                             return nlohmann::json{{"id", message.header.value("id", 0)}, {"type", "ack"}};
                         },
                         {});
    }
    // Ends the link also when an ASSERT leaves the test early.
    ~Window() { stop_link_service(link); }
};

// A port no listener holds right now.
TEST(LinkService, PortSettingBecomesASaturatedPortNumber) {
    struct Case {
        double setting;
        std::uint16_t port;
    };
    // Not-a-number and negative settings become 0, values above the 16-bit range become 65535, and
    // a fraction is cut off, not rounded: 47615.9 gives 47615.
    const Case cases[] = {{std::nan(""), 0}, {-5.0, 0}, {70000.0, 65535}, {47615.9, 47615}, {1024.0, 1024}};
    for (const Case& c : cases) EXPECT_EQ(link_port_number(c.setting), c.port) << c.setting;
}

TEST(LinkService, ListenSwitchOffStartsNothing) {
    Window window;
    window.listen = false;
    window.frame();
    EXPECT_EQ(window.status, "Not listening for Blender.");
    EXPECT_FALSE(window.link.service);
    // The list of accept threads is checked as well, since a thread could be left there without a
    // service.
    EXPECT_TRUE(window.link.accept_threads.empty());
}

TEST(LinkService, StatusFollowsTheAddOnAndRelisteningBindsTheSamePort) {
    const std::uint16_t port = test::free_port();
    Window window;
    window.port = port;
    window.frame();
    EXPECT_EQ(window.status, fmt::format("Listening on port {}", port));

    Peer peer(port);
    ASSERT_TRUE(peer.connected());
    // The hello reply has to be in before the next frame runs, because that frame's status is
    // expected to carry the client's name.
    EXPECT_NE(test::reply_to(peer, R"({"type":"hello","id":1,"protocol":1,"client":"blender","client_version":"4.2"})")
                  .find("\"type\":\"hello\""),
              std::string::npos);
    window.frame();
    EXPECT_EQ(window.status, "Connected to Blender 4.2");

    // Applying the same port again drops the add-on and binds within the retries.
    window.relisten = true;
    // One frame does it all: it closes the old connection, binds the port again and replaces the
    // client's name in the status, with no second frame in between.
    window.frame();
    EXPECT_FALSE(window.relisten);
    EXPECT_EQ(window.status, fmt::format("Listening on port {}", port));
    EXPECT_EQ(peer.read().outcome, test::PeerRead::Closed);
}

TEST(LinkService, SettingsAppliedWhileConnectedDropTheAddOnAndStartAgainAsSet) {
    struct Case {
        const char* what;
        bool listen;
        bool new_port;
    };
    const Case cases[] = {{"a new port", true, true}, {"listening switched off", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint16_t port = test::free_port();
        Window window;
        window.port = port;
        window.frame();
        Peer peer(port);
        ASSERT_TRUE(peer.connected());
        test::reply_to(peer, R"({"type":"hello","id":1,"protocol":1,"client":"blender","client_version":"4.2"})");
        window.frame();
        ASSERT_EQ(window.status, "Connected to Blender 4.2");

        // The first port is still being listened on here, so the system cannot hand out the same
        // one as the new port.
        const std::uint16_t applied = c.new_port ? test::free_port() : port;
        window.listen = c.listen;
        window.port = applied;
        window.relisten = true;
        window.frame();
        // The add-on is dropped in both cases, whether the link listens again or not.
        EXPECT_EQ(peer.read().outcome, test::PeerRead::Closed);
        if (c.listen) {
            EXPECT_EQ(window.status, fmt::format("Listening on port {}", applied));
            // A connection shows that the new port is really bound and not merely named in the
            // status.
            Peer next(applied);
            EXPECT_TRUE(next.connected());
        } else {
            EXPECT_EQ(window.status, "Not listening for Blender.");
            EXPECT_FALSE(window.link.service);
        }
    }
}

TEST(LinkService, PortHeldByAnotherListenerIsReportedInUse) {
    // Stays open to the end of the test, so each try of the frame to bind this port fails.
    auto other = platform::Socket::listen_loopback(0);
    ASSERT_TRUE(other);
    Window window;
    window.port = other->local_port().value_or(0);
    const auto begun = std::chrono::steady_clock::now();
    window.frame();
    // The lower bound shows that the frame goes on trying for about half a second before it
    // reports the port as in use; a single failed bind would return far sooner.
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(450));
    EXPECT_EQ(window.status, fmt::format("Blender link: port {} is in use", window.port));
    EXPECT_FALSE(window.link.service);
}

TEST(LinkService, MessagesOfOneFrameAreAnsweredInOrderEachFollowedByItsOutbox) {
    Window window;
    window.port = test::free_port();
    window.frame();
    ASSERT_TRUE(window.link.service);
    Peer peer(window.link.service->port);
    ASSERT_TRUE(peer.connected());
    for (int id = 1; id <= 3; ++id)
        ASSERT_TRUE(peer.send_frame(fmt::format(R"({{"type":"settings","id":{}}})", id)));
    // The three messages may arrive in one frame or be spread over several; the expected order is
    // the same either way. The replies wait in the socket until the peer reads them below.
    ASSERT_TRUE(eventually([&] {
        window.frame();
        return window.handled.size() == 3;
    }));
    // Each ack comes before the outbox message its handler queued: for the second message, id 2
    // and then after 2. Sending the outbox only once all messages were handled would put the three
    // acks first. Keys stand in alphabetical order, as nlohmann::json writes them.
    const std::vector<std::string> expected = {R"({"id":1,"type":"ack"})", R"({"after":1,"type":"out"})",
                                               R"({"id":2,"type":"ack"})", R"({"after":2,"type":"out"})",
                                               R"({"id":3,"type":"ack"})", R"({"after":3,"type":"out"})"};
    for (const std::string& text : expected) EXPECT_EQ(peer.read().text, text);
}

TEST(LinkService, AnAddOnThatNeverReadsIsDroppedAfterTheWriteLimit) {
    Window window;
    window.write_limit = std::chrono::milliseconds(200);
    window.port = test::free_port();
    window.frame();
    ASSERT_TRUE(window.link.service);
    Peer peer(window.link.service->port);
    ASSERT_TRUE(peer.connected());
    // A connection can stand before its session holds the slot. Without this wait the loop below
    // could find the slot empty, send nothing and still pass.
    ASSERT_TRUE(eventually([&] { return window.link.service->shared.slot->occupied(); }));
    // Writes of a few megabytes fill both socket buffers of a peer that reads nothing.
    const nlohmann::json large{{"type", "x"}, {"fill", std::string(1 << 20, 'a')}};
    LinkSessionSlot& slot = *window.link.service->shared.slot;
    // At most 64 messages of a little over 1 MiB each are tried. The loop ends with the first
    // write that runs into the limit, since that empties the slot.
    for (int i = 0; i < 64 && slot.occupied(); ++i) link_send(slot, large);
    EXPECT_FALSE(slot.occupied());
}

// Builds the service by hand rather than through a first frame, because the thread starter has to
// be replaced before the accept thread takes its copy of the shared state.
TEST(LinkService, ThreadSpawnFailureIsShownUntilTheNextStart) {
    LinkWindowSide link;
    auto listener = platform::Socket::listen_loopback(0);
    ASSERT_TRUE(listener && listener->set_nonblocking(true));
    const std::uint16_t port = listener->local_port().value_or(0);
    LinkSharedParts parts = make_link_shared({});
    parts.shared.start_thread = [](std::function<void()>) -> std::thread {
        // The same exception std::thread throws when the system cannot create a thread.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    auto thread = start_link_accept_thread(std::move(*listener), std::move(parts.messages), parts.shared);
    ASSERT_TRUE(thread);
    link.accept_threads.push_back(std::move(*thread));
    link.service = LinkService{std::move(parts.inbox), parts.shared, port};
    // Together with the matching port and relisten false, this presents the link to the frame
    // below as one already running, so the frame has to notice the failed thread and not just
    // start afresh.
    link.started = true;
    Peer peer(port);
    // The flag is reached through a pointer shared by the copies of the shared state, so the
    // accept thread's change is seen here.
    ASSERT_TRUE(eventually([&] { return parts.shared.spawn_failed->load(); }));
    bool relisten = false;
    std::string status;
    // The handler can be empty because the peer sends nothing.
    run_link_service(link, LinkServiceFrame{true, static_cast<double>(port), relisten, status}, {}, {});
    EXPECT_EQ(status, "Blender link: failed to spawn thread");
    EXPECT_FALSE(link.service);
}

TEST(LinkMessageHandling, RepliesTakeTheirShapeFromTheResult) {
    struct Case {
        std::expected<void, std::string> result;
        std::string reply;
    };
    // An error becomes a code and a message only when "reuse_unknown" is followed by a colon and a
    // space. "reuse_unknown: x" gives the message x and "reuse_unknown: " an empty one, while
    // "reuse_unknown:" without the space stays whole as the message.
    const Case cases[] = {
        {{}, R"({"id":4,"type":"ack"})"},
        {std::unexpected(std::string("bad")), R"({"id":4,"message":"bad","type":"error"})"},
        {std::unexpected(std::string("reuse_unknown: x")), R"({"code":"reuse_unknown","id":4,"message":"x","type":"error"})"},
        {std::unexpected(std::string("reuse_unknown: ")), R"({"code":"reuse_unknown","id":4,"message":"","type":"error"})"},
        {std::unexpected(std::string("reuse_unknown:")), R"({"id":4,"message":"reuse_unknown:","type":"error"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(write_link_json(link_reply(4, c.result)), c.reply);
}

TEST(LinkMessageHandling, SettingsMessageIsAppliedWholeOrNotAtAll) {
    AppState state = default_app_state();
    // Calls the handler directly with an empty payload, so no session has looked at the type
    // first.
    const auto reply = [&](const char* text) {
        return write_link_json(handle_link_message(state, LinkMessage{{}, nlohmann::json::parse(text)}));
    };
    EXPECT_EQ(reply(R"({"type":"settings","id":5,"speed":100})"), R"({"id":5,"type":"ack"})");
    EXPECT_EQ(state.settings.speed, 100.0);
    ASSERT_TRUE(state.link);
    // The remembered text has to match the settings after the change, not those before it.
    EXPECT_EQ(state.link->last_sent_settings_text, write_link_json(settings_to_blender_json(state.settings)));

    // Copied before the refused message, which names a solver along with a speed above 320. The
    // solver must not change although its own value is not what the error names.
    const std::string mode(state.settings.solver_mode.value());
    EXPECT_EQ(reply(R"({"type":"settings","id":6,"solver":"mid","speed":350})"),
              R"({"id":6,"message":"Wind speed must be between 1 and 320 km/h.","type":"error"})");
    EXPECT_EQ(state.settings.solver_mode.value(), mode);
    EXPECT_EQ(state.settings.speed, 100.0);

    // Data messages whose handling is not built are refused, never acknowledged; other types
    // succeed without effect.
    EXPECT_NE(reply(R"({"type":"animation","id":7})").find(R"("type":"error")"), std::string::npos);
    // A message without an id is answered with a null id.
    EXPECT_EQ(reply(R"({"type":"other"})"), R"({"id":null,"type":"ack"})");
}

}  // namespace
}  // namespace kestrum
