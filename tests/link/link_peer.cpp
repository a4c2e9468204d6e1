/*
 * Builds link frames byte by byte, sends them over a loopback socket and sorts what comes back
 * into outcomes a test can check. The frame builders rest on raw_frame, and reply_to joins one
 * send with one read, so a reply is matched by its order and not by its id. RunningLink opens a
 * listener, hands it to the accept thread and has to stop the shared link before it joins that
 * thread.
 */
#include "link/link_peer.hpp"

#include "app/link/link_frame.hpp"

#include <algorithm>
#include <thread>

namespace kestrum::test {

std::vector<std::byte> raw_frame(std::string_view magic, std::uint32_t json_length, std::uint64_t payload_length,
                                 std::string_view json, std::size_t payload_bytes) {
    // Both lengths go into the header as given, unchecked against the bytes appended below, so a
    // frame can announce more or less than it carries.
    LinkFrameHeader header{.json_length = json_length, .payload_length = payload_length};
    // Reads four characters, so `magic` must hold at least four.
    for (std::size_t i = 0; i < 4; ++i) header.magic[i] = static_cast<std::byte>(magic[i]);
    const auto head = encode_link_frame_header(header);
    std::vector<std::byte> bytes(head.begin(), head.end());
    for (const char c : json) bytes.push_back(static_cast<std::byte>(c));
    for (std::size_t i = 0; i < payload_bytes; ++i) bytes.push_back(static_cast<std::byte>(i % 251));
    return bytes;
}

std::vector<std::byte> frame_of(std::string_view json, std::size_t payload_bytes) {
    return raw_frame("KSTR", static_cast<std::uint32_t>(json.size()), payload_bytes, json, payload_bytes);
}

std::vector<std::byte> frame_with_payload(std::string_view json, std::span<const std::uint8_t> payload) {
    // frame_of writes a header with payload length 0. The head encoded next has the same size and
    // is copied over it, so the JSON behind it stays in place.
    std::vector<std::byte> bytes = frame_of(json);
    const LinkFrameHeader header{.json_length = static_cast<std::uint32_t>(json.size()), .payload_length = payload.size()};
    const auto head = encode_link_frame_header(header);
    std::copy(head.begin(), head.end(), bytes.begin());
    for (const std::uint8_t b : payload) bytes.push_back(static_cast<std::byte>(b));
    return bytes;
}

Peer::Peer(std::uint16_t port) {
    if (auto socket = platform::Socket::connect_loopback(port)) {
        socket_ = std::move(*socket);
        (void)socket_.set_receive_timeout(kPeerPatience);
    }
}

bool Peer::send(const std::vector<std::byte>& bytes) const { return platform::send_all(socket_, bytes).has_value(); }

bool Peer::send_frame(std::string_view json, std::size_t payload_bytes) const {
    return send(frame_of(json, payload_bytes));
}

void Peer::finish_sending() const { (void)socket_.shutdown_send(); }

PeerRead Peer::read() const {
    PeerRead result;
    std::array<std::byte, kLinkFrameHeaderSize> head{};
    auto got = socket_.receive(head);
    // TimedOut can come only from this first receive; a wait that runs out in the middle of a
    // frame is Broken. An error other than a timeout counts as Closed.
    if (!got) {
        result.outcome = got.error().would_block() ? PeerRead::TimedOut : PeerRead::Closed;
        return result;
    }
    if (*got == 0) {
        result.outcome = PeerRead::Closed;
        return result;
    }
    // A receive may return part of the header: after 5 bytes, the rest is read from offset 5 on.
    if (*got < head.size() && !platform::receive_exact(socket_, std::span(head).subspan(*got))) {
        result.outcome = PeerRead::Broken;
        return result;
    }
    const LinkFrameHeader header = decode_link_frame_header(head);
    result.json_length = header.json_length;
    result.payload_length = header.payload_length;
    // A payload would stay unread in the stream and be taken for the next header, so a reply that
    // announces one is Broken.
    if (header.magic != kLinkFrameMagic || header.payload_length != 0) {
        result.outcome = PeerRead::Broken;
        return result;
    }
    result.text.resize(header.json_length);
    if (!platform::receive_exact(socket_, std::as_writable_bytes(std::span(result.text)))) {
        result.outcome = PeerRead::Broken;
        return result;
    }
    result.outcome = PeerRead::Frame;
    return result;
}

std::string reply_to(const Peer& peer, std::string_view json) {
    if (!peer.send_frame(json)) return "(not sent)";
    const PeerRead reply = peer.read();
    return reply.outcome == PeerRead::Frame ? reply.text : "(no frame)";
}

// The callback holds its own reference to the counter. redraws_ is declared before parts_, so it
// is already set here.
RunningLink::RunningLink() : parts_(make_link_shared([redraws = redraws_] { ++*redraws; })) {
    auto listener = platform::Socket::listen_loopback(0);
    if (!listener || !listener->set_nonblocking(true)) return;
    port_ = listener->local_port().value_or(0);
    auto thread = start_link_accept_thread(std::move(*listener), parts_.messages, parts_.shared);
    if (thread) thread_ = std::move(*thread);
}

RunningLink::~RunningLink() { (void)stop_and_join(); }

bool RunningLink::stop_and_join() {
    // The destructor runs these steps again after a test that called them itself, so they have to
    // bear a second run.
    stop_link_shared(parts_.shared);
    const bool ended = eventually([&] { return thread_.finished(); });
    thread_.join();
    return ended;
}

std::uint16_t free_port() {
    // The probe is gone when the function returns, which leaves the port for the caller to bind; 0
    // means that no port was found.
    auto probe = platform::Socket::listen_loopback(0);
    return probe ? probe->local_port().value_or(0) : 0;
}

}  // namespace kestrum::test
