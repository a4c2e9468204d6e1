#pragma once
// A stand-in for the Blender add-on in the link tests: a loopback client that writes raw
// frames and reads the replies with a time limit, and a running link (accept thread and
// shared state) on a port the system chose.
#include "app/link/link_listener.hpp"
#include "app/link/link_shared.hpp"
#include "platform/socket.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::test {

// Long enough for a loaded machine; a hang fails instead of blocking the run.
inline constexpr std::chrono::milliseconds kPeerPatience{10'000};

// The bytes of a frame with any magic and lengths, followed by `json` and `payload` bytes.
std::vector<std::byte> raw_frame(std::string_view magic, std::uint32_t json_length, std::uint64_t payload_length,
                                 std::string_view json, std::size_t payload_bytes = 0);
// A well-formed frame of `json` with `payload_bytes` bytes of payload (bytes i % 251).
std::vector<std::byte> frame_of(std::string_view json, std::size_t payload_bytes = 0);

// A well-formed frame of `json` with the given payload bytes.
std::vector<std::byte> frame_with_payload(std::string_view json, std::span<const std::uint8_t> payload);

struct PeerRead {
    enum Outcome { Frame, Closed, TimedOut, Broken } outcome = TimedOut;
    std::string text;  // the JSON text of a frame
    std::uint64_t payload_length = 0;
    std::uint32_t json_length = 0;
};

class Peer {
public:
    explicit Peer(std::uint16_t port);

    bool connected() const { return socket_.valid(); }
    bool send(const std::vector<std::byte>& bytes) const;
    bool send_frame(std::string_view json, std::size_t payload_bytes = 0) const;
    // Ends the sending direction; the link reads the end of the connection.
    void finish_sending() const;
    PeerRead read() const;
    const platform::Socket& socket() const { return socket_; }

private:
    platform::Socket socket_;
};

// Sends one frame of `json` and returns the text of the frame that answers it, or a text in
// parentheses that no reply can equal.
std::string reply_to(const Peer& peer, std::string_view json);

// A link listening on 127.0.0.1 at a port the system chose, with its accept thread running.
class RunningLink {
public:
    RunningLink();
    ~RunningLink();

    std::uint16_t port() const { return port_; }
    LinkShared& shared() { return parts_.shared; }
    Receiver<LinkMessage>& inbox() { return parts_.inbox; }
    int redraws() const { return redraws_->load(); }
    // Stops the link as the window side does and joins the accept thread; false when the
    // thread did not end within the patience.
    bool stop_and_join();
    bool accept_thread_finished() const { return thread_.finished(); }

private:
    std::shared_ptr<std::atomic<int>> redraws_ = std::make_shared<std::atomic<int>>(0);
    LinkSharedParts parts_;
    LinkAcceptThread thread_;
    std::uint16_t port_ = 0;
};

// A loopback port that was free a moment ago.
std::uint16_t free_port();

// Waits until `done` holds or the patience runs out.
template <class Done>
bool eventually(Done done) {
    const auto until = std::chrono::steady_clock::now() + kPeerPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace kestrum::test
