#include "app/link/link_frame.hpp"
#include "app/link/link_listener.hpp"
#include "link/link_peer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrum {
namespace {

using test::Peer;
using test::PeerRead;
using test::RunningLink;
using test::reply_to;

constexpr const char* kAck = R"({"id":null,"type":"ack"})";

TEST(LinkListener, SecondAddOnIsTurnedAwayWhileTheFirstGoesOn) {
    RunningLink link;
    Peer first(link.port());
    ASSERT_TRUE(first.connected());
    EXPECT_EQ(reply_to(first, R"({"type":"ping"})"), kAck);

    Peer second(link.port());
    ASSERT_TRUE(second.connected());
    const PeerRead busy = second.read();
    ASSERT_EQ(busy.outcome, PeerRead::Frame);
    EXPECT_EQ(busy.text, R"({"id":null,"message":"Another Blender session is already connected.","type":"error"})");
    EXPECT_EQ(second.read().outcome, PeerRead::Closed);

    EXPECT_EQ(reply_to(first, R"({"type":"ping"})"), kAck);
}

TEST(LinkListener, NextAddOnIsAdmittedOnceTheFirstHasGone) {
    RunningLink link;
    {
        Peer first(link.port());
        ASSERT_TRUE(first.connected());
        EXPECT_EQ(reply_to(first, R"({"type":"ping"})"), kAck);
    }
    ASSERT_TRUE(test::eventually([&] { return !link.shared().slot->occupied(); }));
    Peer next(link.port());
    ASSERT_TRUE(next.connected());
    EXPECT_EQ(reply_to(next, R"({"type":"ping"})"), kAck);
}

TEST(LinkListener, FailedSessionWriteKeepsTheHandleAndFailedWindowWriteDropsIt) {
    RunningLink link;
    Peer peer(link.port());
    ASSERT_TRUE(peer.connected());
    EXPECT_EQ(reply_to(peer, R"({"type":"ping"})"), kAck);
    // Shut the slot's connection down under the session's feet: its writes now fail.
    link.shared().slot->with_socket([](const platform::Socket& socket) { return socket.shutdown_send().has_value(); });
    link_session_send(*link.shared().slot, 1, nlohmann::json{{"type", "x"}});
    EXPECT_TRUE(link.shared().slot->occupied());

    // The window side's send drops the handle after the same failure.
    bool written = true;
    link.shared().slot->with_socket([&](const platform::Socket& socket) {
        written = link_send_message(socket, nlohmann::json{{"type", "x"}}).has_value();
        return written;
    });
    EXPECT_FALSE(written);
    EXPECT_FALSE(link.shared().slot->occupied());
}

// When the window side has emptied the slot after a failed write, a new add-on is admitted
// while the old session still reads; the old session's end leaves the new one's handle alone.
TEST(LinkListener, EndOfAnOldSessionLeavesTheNewerSessionsHandle) {
    RunningLink link;
    Peer old_peer(link.port());
    ASSERT_TRUE(old_peer.connected());
    EXPECT_EQ(reply_to(old_peer, R"({"type":"ping"})"), kAck);
    (void)link.shared().slot->take();

    Peer new_peer(link.port());
    ASSERT_TRUE(new_peer.connected());
    EXPECT_EQ(reply_to(new_peer, R"({"type":"hello","protocol":1,"client":"blender"})").substr(0, 15),
              R"({"app":"kestrum)");
    ASSERT_TRUE(old_peer.send_frame(R"({"type":"bye"})"));
    EXPECT_EQ(old_peer.read().outcome, PeerRead::Closed);

    EXPECT_EQ(reply_to(new_peer, R"({"type":"ping"})"), kAck);
    EXPECT_TRUE(link.shared().slot->occupied());
}

TEST(LinkListener, StopEndsAWaitingSessionAndTheAcceptThreadAndFreesThePort) {
    RunningLink link;
    const std::uint16_t port = link.port();
    Peer peer(port);
    ASSERT_TRUE(peer.connected());
    EXPECT_EQ(reply_to(peer, R"({"type":"hello","protocol":1})").substr(0, 6), R"({"app")");

    // A hang fails here after the peer patience instead of blocking the run.
    ASSERT_TRUE(link.stop_and_join());
    EXPECT_EQ(peer.read().outcome, PeerRead::Closed);
    EXPECT_EQ(link.shared().client_text->get(), std::nullopt);
    EXPECT_TRUE(platform::Socket::listen_loopback(port).has_value());
}

// A session the slot no longer names (the window emptied it) would read until the add-on
// closes; stopping the link ends it too.
TEST(LinkListener, StopAlsoEndsASessionThatLostTheSlot) {
    RunningLink link;
    Peer peer(link.port());
    ASSERT_TRUE(peer.connected());
    EXPECT_EQ(reply_to(peer, R"({"type":"ping"})"), kAck);
    (void)link.shared().slot->take();
    ASSERT_TRUE(link.stop_and_join());
    EXPECT_EQ(peer.read().outcome, PeerRead::Closed);
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace {

// Once the window dropped add-on A's handle and admitted B, nothing A does reaches B: no
// reply on B's connection, no name over B's, and A's end leaves B's name.
TEST(LinkListener, SessionThatLostTheSlotNeitherAnswersNorNamesNorClears) {
    test::RunningLink link;
    test::Peer a(link.port());
    ASSERT_TRUE(a.connected());
    EXPECT_EQ(test::reply_to(a, R"({"type":"ping","id":1})"), R"({"id":1,"type":"ack"})");
    (void)link.shared().slot->take();
    test::Peer b(link.port());
    ASSERT_TRUE(b.connected());
    EXPECT_NE(test::reply_to(b, R"({"type":"hello","id":2,"protocol":1,"client":"B"})").find("\"id\":2"),
              std::string::npos);
    ASSERT_TRUE(a.send_frame(R"({"type":"ping","id":3})"));
    ASSERT_TRUE(a.send_frame(R"({"type":"hello","id":4,"protocol":1,"client":"A"})"));
    ASSERT_TRUE(a.send_frame(R"({"type":"bye"})"));
    EXPECT_EQ(a.read().outcome, test::PeerRead::Closed);
    EXPECT_EQ(test::reply_to(b, R"({"type":"ping","id":5})"), R"({"id":5,"type":"ack"})");
    EXPECT_EQ(link.shared().client_text->get(), std::optional<std::string>("B"));
}

}  // namespace
}  // namespace kestrum
