/*
 * Speaks the link protocol to a running session as an add-on would and compares the replies letter
 * by letter. Ping, hello, bye and unknown types are settled by the session itself, while data
 * messages go to the inbox that the window would empty. Replies come in the order of the frames
 * sent, so an answered ping also proves that the session has dealt with everything before it.
 * State set after a reply or after the close, such as the redraw count, has to be waited for.
 */
#include "app/link/link_session.hpp"
#include "link/link_peer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrum {
namespace {

using test::Peer;
using test::PeerRead;
using test::RunningLink;
using test::reply_to;

// The id is null because the hellos compared with this text carry none; a test that sends an id
// replaces that word.
const char* const kHelloReply = R"({"app":"kestrum","app_version":"1.0.1","features":["reuse_model","video_path",)"
                                R"("from_rest"],"id":null,"protocol":1,"type":"hello"})";

// All cases share one connection, so each also shows that the one before it left the session
// running. The id comes back with its kind kept: 7.0 does not become 7, and an object returns
// whole. A number too large for a double is no reason to refuse the message: 1e400 in another
// field changes nothing, and -1e400 as the id is answered with null.
TEST(LinkSession, PingIsAcknowledgedWithItsIdEchoedWhole) {
    RunningLink link;
    Peer peer(link.port());
    ASSERT_TRUE(peer.connected());
    const struct {
        const char* ping;
        const char* ack;
    } cases[] = {
        {R"({"type":"ping"})", R"({"id":null,"type":"ack"})"},
        {R"({"type":"ping","id":"a1"})", R"({"id":"a1","type":"ack"})"},
        {R"({"type":"ping","id":{"k":[1,2]}})", R"({"id":{"k":[1,2]},"type":"ack"})"},
        {R"({"type":"ping","id":7.0})", R"({"id":7.0,"type":"ack"})"},
        {R"({"type":"ping","id":-3})", R"({"id":-3,"type":"ack"})"},
        {R"({"type":"ping","id":1,"v":1e400})", R"({"id":1,"type":"ack"})"},
        {R"({"type":"ping","id":-1e400})", R"({"id":null,"type":"ack"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(reply_to(peer, c.ping), c.ack) << c.ping;
}

TEST(LinkSession, HelloNamesTheClientAndIsAnsweredWithTheHelloReply) {
    const struct {
        const char* hello;
        const char* client_text;
    } cases[] = {
        {R"({"type":"hello","protocol":1,"client":"blender","client_version":"4.2"})", "Blender 4.2"},
        {R"({"type":"hello","protocol":1,"client":"blender"})", "Blender"},
        {R"({"type":"hello","protocol":1,"client":"blenderblender x"})", "BlenderBlender x"},
        {R"({"type":"hello","protocol":1,"client":"BLENDER"})", "BLENDER"},
        {R"({"type":"hello","protocol":1})", "client"},
        {R"({"type":"hello","protocol":1,"client":5,"client_version":4.2})", "client"},
        {R"({"type":"hello","protocol":1,"client":"\u3000 blender","client_version":"4.2\u00a0"})", "Blender 4.2"},
    };
    // Each case gets its own link, since the redraw count below has to start at 0.
    for (const auto& c : cases) {
        RunningLink link;
        Peer peer(link.port());
        ASSERT_TRUE(peer.connected());
        EXPECT_EQ(reply_to(peer, c.hello), kHelloReply) << c.hello;
        EXPECT_EQ(link.shared().client_text->get(), std::optional<std::string>(c.client_text)) << c.hello;
        // The redraw is asked for after the reply is written, so the count may still be 0 when the
        // reply arrives.
        EXPECT_TRUE(test::eventually([&] { return link.redraws() == 1; }));
    }
}

TEST(LinkSession, SecondHelloReplacesTheClientTextAndIsAnsweredAgain) {
    RunningLink link;
    Peer peer(link.port());
    ASSERT_TRUE(peer.connected());
    EXPECT_EQ(reply_to(peer, R"({"type":"hello","protocol":1,"client":"one"})"), kHelloReply);
    // Expects the same reply with 3 in place of the null id, the only "null" in the text.
    EXPECT_EQ(reply_to(peer, R"({"type":"hello","protocol":1,"client":"two","id":3})"),
              std::string(kHelloReply).replace(std::string(kHelloReply).find("null"), 4, "3"));
    EXPECT_EQ(link.shared().client_text->get(), std::optional<std::string>("two"));
}

// The error names the version only when it is a whole number of 0 or more: 2 is reported as 2,
// while a missing field, -1, the text "1" and the float 1.0 are all reported as 0. So 1.0 is
// refused even though it equals 1.
TEST(LinkSession, UnsupportedProtocolIsRefusedAndEndsTheSession) {
    const struct {
        const char* hello;
        int version;
    } cases[] = {
        {R"({"type":"hello"})", 0},         {R"({"type":"hello","protocol":2})", 2},
        {R"({"type":"hello","protocol":1.0})", 0}, {R"({"type":"hello","protocol":-1})", 0},
        {R"({"type":"hello","protocol":"1"})", 0}, {R"({"type":"hello","protocol":0})", 0},
    };
    // A refused hello ends the session, so each case needs a new link.
    for (const auto& c : cases) {
        RunningLink link;
        Peer peer(link.port());
        ASSERT_TRUE(peer.connected());
        EXPECT_EQ(reply_to(peer, c.hello),
                  "{\"id\":null,\"message\":\"Protocol version " + std::to_string(c.version) +
                      " is not supported (kestrum speaks 1). Update the plugin or kestrum.\",\"type\":\"error\"}")
            << c.hello;
        EXPECT_EQ(peer.read().outcome, PeerRead::Closed) << c.hello;
        // The refused client must not have left a name behind.
        EXPECT_EQ(link.shared().client_text->get(), std::nullopt);
    }
}

TEST(LinkSession, UnknownTypeIsAnsweredWithAnErrorAndTheSessionGoesOn) {
    RunningLink link;
    Peer peer(link.port());
    ASSERT_TRUE(peer.connected());
    // Types are matched with their case, so "Ping" is unknown. "ack" is known only as a reply, and
    // a type that is not a string is reported as empty text.
    EXPECT_EQ(reply_to(peer, R"({"type":"Ping","id":4})"),
              R"({"id":4,"message":"Unknown message type: Ping","type":"error"})");
    EXPECT_EQ(reply_to(peer, R"({"type":"ack"})"), R"({"id":null,"message":"Unknown message type: ack","type":"error"})");
    EXPECT_EQ(reply_to(peer, R"({"type":null})"), R"({"id":null,"message":"Unknown message type: ","type":"error"})");
    EXPECT_EQ(reply_to(peer, R"({"type":"ping"})"), R"({"id":null,"type":"ack"})");
}

TEST(LinkSession, DataMessagesReachTheWindowWithPayloadAndWholeHeaderWithoutReply) {
    RunningLink link;
    Peer peer(link.port());
    ASSERT_TRUE(peer.connected());
    // Holds fields the session has no use for, to show that the header reaches the window
    // unchanged.
    const std::string header = R"({"type":"model","id":"m1","name":"car","nested":{"b":1}})";
    ASSERT_TRUE(peer.send_frame(header, 1000));
    for (const char* type : {"settings", "animation", "animation_start"})
        ASSERT_TRUE(peer.send_frame(std::string(R"({"type":")") + type + "\"}"));
    // The first frame back answers the ping sent after them: the session wrote nothing else.
    EXPECT_EQ(reply_to(peer, R"({"type":"ping","id":"after"})"), R"({"id":"after","type":"ack"})");

    auto model = link.inbox().recv_for(test::kPeerPatience);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->header, nlohmann::json::parse(header));
    ASSERT_EQ(model->payload.size(), 1000u);
    // The pattern repeats every 251 bytes, so data shifted by a block of 256 would show: index 256
    // has to hold 5, not 0.
    for (std::size_t i = 0; i < model->payload.size(); ++i) ASSERT_EQ(model->payload[i], i % 251) << i;
    for (const char* type : {"settings", "animation", "animation_start"}) {
        auto message = link.inbox().recv_for(test::kPeerPatience);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->header.at("type"), type);
        // A missing id stays missing in the inbox; the session does not add a null one.
        EXPECT_FALSE(message->header.contains("id"));
        EXPECT_TRUE(message->payload.empty());
    }
    // One redraw at least for each of the four data messages. No wait is needed, because the ping
    // reply came after all of them were passed on.
    EXPECT_GE(link.redraws(), 4);
}

TEST(LinkSession, ByeEndsTheSessionWithoutAnswerAndClearsTheClient) {
    RunningLink link;
    Peer peer(link.port());
    ASSERT_TRUE(peer.connected());
    EXPECT_EQ(reply_to(peer, R"({"type":"hello","protocol":1,"client":"blender"})"), kHelloReply);
    // One redraw follows the hello reply, one the end of the session.
    ASSERT_TRUE(test::eventually([&] { return link.redraws() == 1; }));
    ASSERT_TRUE(peer.send_frame(R"({"type":"bye","id":1})"));
    EXPECT_EQ(peer.read().outcome, PeerRead::Closed);
    // The peer can see the close before the session has cleared its state, so the checks below
    // wait for the last redraw.
    ASSERT_TRUE(test::eventually([&] { return link.redraws() == 2; }));
    EXPECT_EQ(link.shared().client_text->get(), std::nullopt);
    EXPECT_FALSE(link.shared().slot->occupied());
}

TEST(LinkSession, DataMessageAfterTheWindowLetGoEndsTheSessionWithoutReply) {
    RunningLink link;
    Peer peer(link.port());
    ASSERT_TRUE(peer.connected());
    EXPECT_EQ(reply_to(peer, R"({"type":"ping"})"), R"({"id":null,"type":"ack"})");
    // Replacing the receiver destroys the old one, so the session finds nobody to take its next
    // data message. The ping before it made sure that the session was already running.
    link.inbox() = Receiver<LinkMessage>();
    ASSERT_TRUE(peer.send_frame(R"({"type":"settings","id":5})"));
    EXPECT_EQ(peer.read().outcome, PeerRead::Closed);
}

}  // namespace
}  // namespace kestrum
