/*
 * Checks how link frames are laid out, read and answered, from the bytes in memory up to whole
 * sessions over loopback sockets. The layout tests encode and decode without a connection. The
 * session tests send prepared bytes through a Peer to a RunningLink and compare the replies as
 * exact text. The last two build their sockets by hand to control memory: one runs the connection
 * loop in a child with a small address space, the other hands read_link_frame a figure for the
 * free memory. Where a test has its own sender thread, the connection must be shut down before
 * that thread is joined.
 */
#include "app/link/link_frame.hpp"
#include "app/link/link_session.hpp"
#include "link/link_peer.hpp"
#include "support/limited_child.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrum {
namespace {

using test::Peer;
using test::PeerRead;
using test::RunningLink;

// The keys stand in byte order, as the link writes them. The message is inserted without escaping,
// so it must hold no quotes, backslashes or control characters.
std::string error_text(std::string_view message) {
    return std::string(R"({"id":null,"message":")") + std::string(message) + R"(","type":"error"})";
}

// The count includes the object, so nested_header(3) holds "a":[[]]. At least 1 must be passed:
// with 0 the count of -1 would turn into a huge string length.
std::string nested_header(int levels) {
    // The header object is the first level; arrays under "a" make up the rest.
    return R"({"type":"ping","id":1,"a":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST(LinkFrame, HeaderIsLittleEndianMagicThenJsonLengthThenPayloadLength) {
    // No two bytes within a length are alike, so a swapped or shifted byte shows up in the
    // comparison.
    const auto bytes = encode_link_frame_header({.json_length = 0x01020304u, .payload_length = 0x0a0b0c0d0e0f1011u});
    const std::vector<int> expected = {'K', 'S', 'T', 'R', 0x04, 0x03, 0x02, 0x01,
                                       0x11, 0x10, 0x0f, 0x0e, 0x0d, 0x0c, 0x0b, 0x0a};
    for (std::size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(std::to_integer<int>(bytes[i]), expected[i]) << i;
    const LinkFrameHeader back = decode_link_frame_header(bytes);
    EXPECT_EQ(back.json_length, 0x01020304u);
    EXPECT_EQ(back.payload_length, 0x0a0b0c0d0e0f1011u);
}

TEST(LinkFrame, WrittenFrameHasNoPayloadAndTheExactLengthOfItsCompactText) {
    // The keys are listed here in another order than in the expected text, which shows that the
    // order written does not depend on the order of insertion.
    const nlohmann::json value = {{"type", "error"}, {"message", "m"}, {"id", nullptr}};
    const auto bytes = link_frame_bytes(value);
    const std::string text = R"({"id":null,"message":"m","type":"error"})";
    // The steps below take the first header bytes and then text.size() more, so a shorter result
    // has to stop the test here.
    ASSERT_EQ(bytes.size(), kLinkFrameHeaderSize + text.size());
    const LinkFrameHeader header = decode_link_frame_header(std::span(bytes).first<kLinkFrameHeaderSize>());
    EXPECT_EQ(header.magic, kLinkFrameMagic);
    EXPECT_EQ(header.json_length, text.size());
    EXPECT_EQ(header.payload_length, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + kLinkFrameHeaderSize, text.size()), text);
}

// Each case is the whole of what the peer sends; the link reads all of it, so its reply can
// never be cut off by a reset over unread bytes.
struct FrameCase {
    const char* name;
    std::vector<std::byte> bytes;
    std::string reply;  // empty: no reply
    // When false, the test sends a second ping on the same connection and expects its answer.
    bool session_ends;
};

// The two sizes just above the limits are 16 MiB + 1 = 16,777,217 for the JSON text and 2 GiB + 1
// = 2,147,483,649 for the payload. The case with the wrong magic and both lengths too large
// expects the magic error, so the magic has to be checked first.
std::vector<FrameCase> frame_cases() {
    using test::frame_of;
    using test::raw_frame;
    const std::string too_large = error_text("Frame too large.");
    const std::string not_json = error_text("The message header is not valid JSON.");
    const std::string no_type = error_text("Frame header has no type.");
    // A wrong magic, a length above its limit, unreadable JSON and a header without a type end the
    // session. A header that has a type keeps it open, even if that type is unknown or not a
    // string: {"type":5} is answered with an empty type name and the next frame is still read.
    return {
        {"bad magic", raw_frame("KSTX", 15, 0, ""), error_text("Not a kestrum frame."), true},
        {"bad magic before bad lengths", raw_frame("kstr", 16'777'217, 2'147'483'649ull, ""),
         error_text("Not a kestrum frame."), true},
        {"json one above the limit", raw_frame("KSTR", 16'777'217, 0, ""), too_large, true},
        {"payload one above the limit", raw_frame("KSTR", 15, 2'147'483'649ull, ""), too_large, true},
        {"json length 0", raw_frame("KSTR", 0, 0, ""), not_json, true},
        {"array header", frame_of("[1,2]"), no_type, true},
        {"empty object", frame_of("{}"), no_type, true},
        {"misspelt type", frame_of(R"({"typ":"ping"})"), no_type, true},
        {"trailing garbage", frame_of(R"({"type":"ping"}x)"), not_json, true},
        {"trailing line feed", frame_of("{\"type\":\"ping\",\"id\":1}\n"), R"({"id":1,"type":"ack"})", false},
        {"type of another kind", frame_of(R"({"type":5})"), R"({"id":null,"message":"Unknown message type: ","type":"error"})",
         false},
        {"127 levels", frame_of(nested_header(127)), R"({"id":1,"type":"ack"})", false},
        {"128 levels", frame_of(nested_header(128)), not_json, true},
        {"ping with a payload", frame_of(R"({"type":"ping","id":2})", 100), R"({"id":2,"type":"ack"})", false},
        {"closed within the header", std::vector<std::byte>(10, std::byte{'K'}), "", true},
        {"closed within the payload", test::raw_frame("KSTR", 15, 100, R"({"type":"ping"})", 50), "", true},
    };
}

TEST(LinkFrame, ReadingAnswersEachFrameAsTheFormatRequires) {
    RunningLink link;
    ASSERT_NE(link.port(), 0);
    for (const FrameCase& c : frame_cases()) {
        SCOPED_TRACE(c.name);
        Peer peer(link.port());
        ASSERT_TRUE(peer.connected());
        ASSERT_TRUE(peer.send(c.bytes));
        // These cases stop partway, for instance after 10 of the 16 header bytes. Only the end of
        // the stream tells the link that no more will come; without it the link would wait for the
        // rest.
        if (c.reply.empty()) peer.finish_sending();
        if (!c.reply.empty()) {
            const PeerRead reply = peer.read();
            ASSERT_EQ(reply.outcome, PeerRead::Frame);
            EXPECT_EQ(reply.text, c.reply);
            EXPECT_EQ(reply.json_length, reply.text.size());
        }
        // After the ping with 100 payload bytes, for example, any byte left unread would stand
        // where the next magic is expected and the second ping would fail.
        if (!c.session_ends) {
            // The session goes on, reading the next frame from the right place.
            ASSERT_TRUE(peer.send_frame(R"({"type":"ping","id":"next"})"));
            EXPECT_EQ(peer.read().text, R"({"id":"next","type":"ack"})");
            peer.finish_sending();
        }
        EXPECT_EQ(peer.read().outcome, PeerRead::Closed);
        // The session has tidied up before the next case connects, else it would be turned away.
        ASSERT_TRUE(test::eventually([&] { return !link.shared().slot->occupied(); }));
    }
}

TEST(LinkFrame, JsonTextOfExactlyTheLimitIsRead) {
    RunningLink link;
    Peer peer(link.port());
    ASSERT_TRUE(peer.connected());
    std::string text = R"({"type":"ping","id":16})";
    // Spaces after the JSON value are allowed, so padding brings the text to the limit without
    // changing its meaning.
    text.resize(kLinkMaxJsonLength, ' ');
    ASSERT_TRUE(peer.send_frame(text));
    EXPECT_EQ(peer.read().text, R"({"id":16,"type":"ack"})");
}

// The payload limit itself (2 GiB) passes the size check; a child with little address space
// cannot reserve a buffer that large: the reply then names the memory, with "id" null although
// the header had one.
TEST(LinkFrame, PayloadThatCannotBeAllocatedIsAnsweredWithTheMemoryError) {
    // The child may use 256 MiB of address space, an eighth of the 2 GiB payload it is told to
    // expect. Each setup step returns its own code from 10 to 13, and 14 means a wrong reply or a
    // message that was passed on, so end.code names the step that failed.
    const int child = test::start_limited_child(256ull << 20, [] {
        auto listener = platform::Socket::listen_loopback(0);
        if (!listener) return 10;
        auto peer = platform::Socket::connect_loopback(listener->local_port().value_or(0));
        auto accepted = listener->accept();
        if (!peer || !accepted) return 11;
        const std::string header = R"({"type":"model","id":9})";
        if (!platform::send_all(*peer, test::raw_frame("KSTR", static_cast<std::uint32_t>(header.size()),
                                                        kLinkMaxPayloadLength, header)))
            return 12;
        // The add-on keeps sending payload bytes until the link closes the connection.
        std::thread sender([&peer] {
            const std::vector<std::byte> piece(1 << 16);
            while (platform::send_all(*peer, piece)) {
            }
        });
        // The slot gets a second handle to the same connection, while the loop takes over the
        // first one. The connection therefore stays open after the loop returns, for as long as
        // the slot holds its handle.
        auto write_handle = accepted->socket.duplicate();
        if (!write_handle) return 13;
        LinkSessionSlot slot;
        slot.store(std::move(*write_handle), 1);
        LinkClientText client_text;
        std::atomic<bool> stop{false};
        auto [messages, inbox] = make_channel<LinkMessage>();
        link_connection_loop(std::move(accepted->socket), 1, messages, slot, client_text, stop, [] {});
        // The shutdown makes send_all fail in the sender thread and so ends its loop. Without it
        // the join could wait forever.
        if (auto socket = slot.take()) (void)socket->shutdown_both();
        sender.join();
        (void)peer->set_receive_timeout(test::kPeerPatience);
        std::array<std::byte, 512> reply{};
        std::size_t got = 0;
        // The reply may arrive in several parts, so each is stored behind the last. Zero bytes
        // mean the other side has closed, and a failed receive, such as a timeout, also ends the
        // loop.
        while (auto part = peer->receive(std::span(reply).subspan(got))) {
            if (*part == 0) break;
            got += *part;
        }
        // The length is set to 0 when no more than a header arrived, because the unsigned
        // subtraction would wrap: 10 - 16 would become a huge length.
        const std::string text(reinterpret_cast<const char*>(reply.data()) + kLinkFrameHeaderSize,
                               got > kLinkFrameHeaderSize ? got - kLinkFrameHeaderSize : 0);
        // The inbox must report Empty, which shows that no message was passed on. It does not
        // report a closed channel because messages is still alive here.
        return text == error_text("Not enough memory for the model data.") && inbox.try_recv().error() == RecvError::Empty
                   ? 0
                   : 14;
    });
    const test::ChildEnd end = test::wait_for_child(child);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.code, 0);
}

// The declared payload is weighed against the machine's free memory before a byte of it is
// read: a payload that cannot fit is refused even when all of it is on its way.
TEST(LinkFrame, APayloadLargerThanTheFreeMemoryIsRefusedBeforeItIsRead) {
    constexpr std::uint64_t kPayload = 3 << 20;  // beyond the first piece the buffer takes
    const struct {
        const char* name;
        // The free memory in bytes that read_link_frame is told of. Without a value nothing is
        // refused on this ground.
        std::optional<std::uint64_t> available;
        bool read;
    } cases[] = {
        {"one byte short", kPayload - 1, false},
        {"exactly enough", kPayload, true},
        {"free memory unknown", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto listener = platform::Socket::listen_loopback(0);
        ASSERT_TRUE(listener);
        auto peer = platform::Socket::connect_loopback(listener->local_port().value_or(0));
        auto accepted = listener->accept();
        ASSERT_TRUE(peer && accepted);
        const std::string header = R"({"type":"model","id":9})";
        const auto bytes = test::raw_frame("KSTR", static_cast<std::uint32_t>(header.size()), kPayload, header, kPayload);
        // Sending 3 MiB can block until the other side reads, so it needs its own thread. In the
        // refused case nobody reads the payload, and only the shutdown below releases the sender
        // before the join.
        std::thread sender([&] { (void)platform::send_all(*peer, bytes); });
        const auto frame = read_link_frame(accepted->socket, c.available);
        (void)accepted->socket.shutdown_both();
        sender.join();
        if (c.read) {
            ASSERT_TRUE(frame.has_value());
            ASSERT_EQ(frame->payload.size(), kPayload);
            // The payload bytes follow the pattern index % 251, so the last one, at index
            // 3,145,727, is 195. A lost block of 65,536 bytes would shift the pattern by 25 and
            // show here.
            EXPECT_EQ(frame->payload[kPayload - 1], static_cast<std::uint8_t>((kPayload - 1) % 251));
        } else {
            ASSERT_FALSE(frame.has_value());
            EXPECT_EQ(frame.error(), LinkReadError::PayloadOutOfMemory);
        }
    }
}

}  // namespace
}  // namespace kestrum
