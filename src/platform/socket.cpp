#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kestrum::platform {

namespace {

// The most one receive or send call is asked to move.
constexpr std::size_t kMaxBytesPerCall = 2'147'483'647;

// Must directly follow the failed call, before anything else can change errno. In a return
// statement it runs before the local Socket's destructor closes the descriptor.
std::unexpected<SocketError> last_error() { return std::unexpected(SocketError{errno}); }

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is stored in network byte order; local_port converts it back.
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    return address;
}

std::expected<Socket, SocketError> new_tcp_socket() {
    // Setting close-on-exec in the creating call leaves no gap in which another thread could start
    // a child that inherits the descriptor.
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return last_error();
    return Socket(descriptor);
}

PeerFamily family_of(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return PeerFamily::Ipv4;
    if (address.ss_family == AF_INET6) return PeerFamily::Ipv6;
    return PeerFamily::Other;
}

}  // namespace

std::string SocketError::message() const {
    // Code 0 is no system error, so strerror would describe it as a success.
    if (code == 0) return "the connection was closed";
    return std::strerror(code);
}

// A timeout from set_receive_timeout or set_send_timeout arrives as the same error numbers.
bool SocketError::would_block() const { return code == EAGAIN || code == EWOULDBLOCK; }

Socket::Socket(Socket&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this check a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        close();
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

Socket::~Socket() { close(); }

void Socket::close() {
    // The member becomes -1 before the system call, so a repeated close does nothing and cannot
    // hit a reused descriptor number.
    if (descriptor_ >= 0) ::close(std::exchange(descriptor_, -1));
}

std::expected<Socket, SocketError> Socket::listen_loopback(std::uint16_t port) {
    auto socket = new_tcp_socket();
    if (!socket) return socket;
    // Lets a new listener take the port while connections of an old one linger in
    // TIME_WAIT; it never lets two listeners share a port.
    const int on = 1;
    ::setsockopt(socket->descriptor_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = loopback_address(port);
    if (::bind(socket->descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return last_error();
    if (::listen(socket->descriptor_, SOMAXCONN) != 0) return last_error();
    return socket;
}

std::expected<Socket, SocketError> Socket::connect_loopback(std::uint16_t port) {
    auto socket = new_tcp_socket();
    if (!socket) return socket;
    const sockaddr_in address = loopback_address(port);
    while (::connect(socket->descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINTR) return last_error();
    }
    return socket;
}

std::expected<AcceptedSocket, SocketError> Socket::accept() const {
    // Large enough for an address of either family, which family_of then tells apart.
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // On Linux the new descriptor does not inherit O_NONBLOCK from the listener, so an accepted
    // connection starts in blocking mode.
    const int descriptor = ::accept4(descriptor_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (descriptor < 0) return last_error();
    return AcceptedSocket{Socket(descriptor), family_of(peer)};
}

std::expected<void, SocketError> Socket::set_nonblocking(bool nonblocking) const {
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_NONBLOCK changes. Handles made by duplicate share these flags.
    const int flags = ::fcntl(descriptor_, F_GETFL);
    if (flags < 0) return last_error();
    const int wanted = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(descriptor_, F_SETFL, wanted) != 0) return last_error();
    return {};
}

// Turning this on disables Nagle's algorithm, so small writes do not wait for earlier data to be
// acknowledged.
std::expected<void, SocketError> Socket::set_no_delay(bool on) const {
    const int value = on ? 1 : 0;
    if (::setsockopt(descriptor_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) return last_error();
    return {};
}

std::expected<std::uint16_t, SocketError> Socket::local_port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return last_error();
    return ntohs(address.sin_port);
}

std::expected<std::size_t, SocketError> Socket::receive(std::span<std::byte> buffer) const {
    // An empty buffer can also yield 0, which a caller could take for the end of the stream;
    // receive_exact never passes one.
    const std::size_t asked = std::min(buffer.size(), kMaxBytesPerCall);
    for (;;) {
        const ssize_t got = ::recv(descriptor_, buffer.data(), asked, 0);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return last_error();
    }
}

std::expected<std::size_t, SocketError> Socket::send(std::span<const std::byte> bytes) const {
    const std::size_t offered = std::min(bytes.size(), kMaxBytesPerCall);
    for (;;) {
        // MSG_NOSIGNAL: a peer that has gone away is an error here, not SIGPIPE for the process.
        const ssize_t sent = ::send(descriptor_, bytes.data(), offered, MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<std::size_t>(sent);
        if (errno != EINTR) return last_error();
    }
}

// The descriptor itself stays open and owned until close or the destructor.
std::expected<void, SocketError> Socket::shutdown_both() const {
    if (::shutdown(descriptor_, SHUT_RDWR) != 0) return last_error();
    return {};
}

std::expected<void, SocketError> Socket::shutdown_send() const {
    if (::shutdown(descriptor_, SHUT_WR) != 0) return last_error();
    return {};
}

namespace {

// Splits the limit into seconds and microseconds: 1500 ms gives 1 s and 500000 µs. A limit of 0
// means no timeout to the system, not an immediate one.
timeval time_value(std::chrono::milliseconds limit) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(limit.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    return value;
}

}  // namespace

std::expected<void, SocketError> Socket::set_receive_timeout(std::chrono::milliseconds limit) const {
    const timeval value = time_value(limit);
    if (::setsockopt(descriptor_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) return last_error();
    return {};
}

std::expected<void, SocketError> Socket::set_send_timeout(std::chrono::milliseconds limit) const {
    const timeval value = time_value(limit);
    if (::setsockopt(descriptor_, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) != 0) return last_error();
    return {};
}

std::expected<Socket, SocketError> Socket::duplicate() const {
    // Plain dup would clear close-on-exec on the copy. The connection stays open until its last
    // handle is closed.
    const int copy = ::fcntl(descriptor_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return last_error();
    return Socket(copy);
}

// An empty buffer succeeds without a call. After a failure, bytes already received are consumed
// and their count is lost, and on a non-blocking socket a would_block error can end the loop
// midway.
std::expected<void, SocketError> receive_exact(const Socket& socket, std::span<std::byte> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto got = socket.receive(buffer.subspan(filled));
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return std::unexpected(SocketError{0});
        filled += *got;
    }
    return {};
}

// After an error an unknown part of the bytes may already be sent, so sending them all again could
// repeat data in the stream.
std::expected<void, SocketError> send_all(const Socket& socket, std::span<const std::byte> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto sent = socket.send(bytes.subspan(done));
        if (!sent) return std::unexpected(sent.error());
        // Without this a call that moves nothing would keep the loop running forever.
        if (*sent == 0) return std::unexpected(SocketError{0});
        done += *sent;
    }
    return {};
}

}  // namespace kestrum::platform
