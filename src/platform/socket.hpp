#pragma once
// TCP sockets on the loopback interface: a listener bound to 127.0.0.1, the connections it
// accepts, and the plain receive and send calls with their exact-length loops. Every socket
// is created close-on-exec, so child processes (the solver executable) never hold one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace kestrum::platform {

struct SocketError {
    // The system's error number; 0 when the connection ended (a receive of no bytes, or a
    // send that moved none).
    int code = 0;

    // The system's text for the error number.
    std::string message() const;
    // Nothing is waiting on a non-blocking socket.
    bool would_block() const;
};

enum class PeerFamily : std::uint8_t { Ipv4, Ipv6, Other };

class Socket;

struct AcceptedSocket;

// An owned socket handle; closing it when it goes. Move-only: a second handle of the same
// connection is made explicitly with `duplicate`.
class Socket {
public:
    Socket() = default;
    explicit Socket(int descriptor) : descriptor_(descriptor) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    ~Socket();

    // A listener on 127.0.0.1 and `port` (0 lets the system choose one). Only the loopback
    // interface is bound, so a peer on another interface can never connect.
    static std::expected<Socket, SocketError> listen_loopback(std::uint16_t port);
    // A connection to a listener on 127.0.0.1 and `port`, in blocking mode.
    static std::expected<Socket, SocketError> connect_loopback(std::uint16_t port);

    // One waiting connection; fails with an error whose would_block() is true when none
    // waits on a non-blocking listener.
    std::expected<AcceptedSocket, SocketError> accept() const;

    std::expected<void, SocketError> set_nonblocking(bool nonblocking) const;
    std::expected<void, SocketError> set_no_delay(bool on) const;
    // The local port the socket is bound to.
    std::expected<std::uint16_t, SocketError> local_port() const;

    // One receive call of at most 2^31 − 1 bytes; 0 when the peer closed or shut down its
    // side. Interrupted calls are repeated.
    std::expected<std::size_t, SocketError> receive(std::span<std::byte> buffer) const;
    // One send call of at most 2^31 − 1 bytes; a closed peer is an error, never a signal.
    std::expected<std::size_t, SocketError> send(std::span<const std::byte> bytes) const;

    // Ends both directions of the connection at once, also for calls waiting on other
    // handles of it.
    std::expected<void, SocketError> shutdown_both() const;
    // Ends the sending direction only: the peer reads the end of the stream, and this side
    // can still receive.
    std::expected<void, SocketError> shutdown_send() const;
    // Receive calls that wait longer than `limit` fail with an error whose would_block() is true.
    std::expected<void, SocketError> set_receive_timeout(std::chrono::milliseconds limit) const;
    // Send calls that wait longer than `limit` fail with an error whose would_block() is true.
    // Every handle of the connection shares the limit.
    std::expected<void, SocketError> set_send_timeout(std::chrono::milliseconds limit) const;
    // A second handle of the same connection, not inherited by child processes.
    std::expected<Socket, SocketError> duplicate() const;
    void close();

    bool valid() const { return descriptor_ >= 0; }
    // The system's descriptor, for checks of its flags; the socket keeps owning it.
    int native_handle() const { return descriptor_; }

private:
    int descriptor_ = -1;
};

struct AcceptedSocket {
    Socket socket;
    PeerFamily family = PeerFamily::Other;
};

// Repeats receive calls until `buffer` is full. Fails when a call fails or reports the end
// of the connection first (an end is reported as the error of code 0).
std::expected<void, SocketError> receive_exact(const Socket& socket, std::span<std::byte> buffer);

// Repeats send calls on the bytes not yet sent until all are sent. A failed call ends it
// with that error (no retry), and so does a call that sends nothing (code 0).
std::expected<void, SocketError> send_all(const Socket& socket, std::span<const std::byte> bytes);

}  // namespace kestrum::platform
