/*
 * Checks the socket wrapper over real loopback connections inside one process. Most tests start
 * from connect_pair, which joins a listener, a client and the accepted server end, then act on one
 * end and look at the effect. The receive timeouts set there bound a wait that would otherwise
 * hang the run.
 */
#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <string>

namespace kestrum::platform {
namespace {

struct Connection {
    Socket listener;
    Socket client;
    Socket server;
};

// Port 0 lets the system pick a free port, which local_port then reports. A failed step is
// recorded and returns early; server is filled last, so callers that find it valid know all three
// sockets are there.
Connection connect_pair() {
    Connection c;
    auto listener = Socket::listen_loopback(0);
    EXPECT_TRUE(listener);
    if (!listener) return c;
    c.listener = std::move(*listener);
    auto client = Socket::connect_loopback(c.listener.local_port().value_or(0));
    EXPECT_TRUE(client);
    if (!client) return c;
    c.client = std::move(*client);
    // One thread is enough: the kernel completes the connection in the listener's queue, so
    // connect returns before anyone accepts.
    auto accepted = c.listener.accept();
    EXPECT_TRUE(accepted);
    if (!accepted) return c;
    EXPECT_EQ(accepted->family, PeerFamily::Ipv4);
    c.server = std::move(accepted->socket);
    (void)c.client.set_receive_timeout(std::chrono::seconds(10));
    (void)c.server.set_receive_timeout(std::chrono::seconds(10));
    return c;
}

bool close_on_exec(const Socket& socket) { return (::fcntl(socket.native_handle(), F_GETFD) & FD_CLOEXEC) != 0; }

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

TEST(Socket, ListenerIsBoundTo127001Only) {
    auto listener = Socket::listen_loopback(0);
    ASSERT_TRUE(listener);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener->native_handle(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_NE(ntohs(address.sin_port), 0);
}

TEST(Socket, NoHandleIsInheritedByChildProcesses) {
    Connection c = connect_pair();
    ASSERT_TRUE(c.server.valid());
    // The close-on-exec flag belongs to the descriptor, not to the connection, so a copy needs its
    // own.
    auto copy = c.server.duplicate();
    ASSERT_TRUE(copy);
    EXPECT_TRUE(close_on_exec(c.listener));
    EXPECT_TRUE(close_on_exec(c.client));
    EXPECT_TRUE(close_on_exec(c.server));
    EXPECT_TRUE(close_on_exec(*copy));
}

TEST(Socket, NonBlockingListenerReportsThatNothingWaits) {
    auto listener = Socket::listen_loopback(0);
    ASSERT_TRUE(listener);
    ASSERT_TRUE(listener->set_nonblocking(true));
    auto accepted = listener->accept();
    ASSERT_FALSE(accepted);
    EXPECT_TRUE(accepted.error().would_block());
}

TEST(Socket, ExactReceiveFailsWhenThePeerEndsEarly) {
    Connection c = connect_pair();
    ASSERT_TRUE(c.server.valid());
    ASSERT_TRUE(send_all(c.client, bytes_of("0123456789")));
    ASSERT_TRUE(c.client.shutdown_send());
    std::array<std::byte, 16> buffer{};
    auto got = receive_exact(c.server, buffer);
    ASSERT_FALSE(got);
    // Code 0 marks the end of the stream, here after 10 of 16 bytes, and not a system error.
    EXPECT_EQ(got.error().code, 0);
}

TEST(Socket, ShutdownThroughADuplicateEndsAReceiveWaitingOnTheOriginal) {
    Connection c = connect_pair();
    ASSERT_TRUE(c.server.valid());
    auto copy = c.server.duplicate();
    ASSERT_TRUE(copy);
    auto waiting = std::async(std::launch::async, [&] {
        std::array<std::byte, 4> buffer{};
        return c.server.receive(buffer);
    });
    // Gives the receive time to start waiting. If it starts late it still sees the shutdown, so
    // the expected result does not depend on the timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(copy->shutdown_both());
    // Five seconds is less than the 10 s receive timeout, so a receive ended by that timeout fails
    // here.
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto got = waiting.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 0u);
}

TEST(Socket, SendingToAClosedPeerIsAnErrorNotASignal) {
    Connection c = connect_pair();
    ASSERT_TRUE(c.server.valid());
    c.client.close();
    const std::string block(1 << 16, 'x');
    std::expected<void, SocketError> sent;
    // The first blocks may still go into the send buffer before the peer's reset arrives; up to 64
    // · 64 KiB = 4 MiB are tried until one fails.
    for (int i = 0; i < 64 && sent; ++i) sent = send_all(c.server, bytes_of(block));
    ASSERT_FALSE(sent);
    EXPECT_NE(sent.error().code, 0);
    EXPECT_FALSE(sent.error().message().empty());
}

TEST(Socket, BytesArriveWithNoDelaySetAndInBlockingMode) {
    Connection c = connect_pair();
    ASSERT_TRUE(c.server.valid());
    ASSERT_TRUE(c.server.set_nonblocking(false));
    ASSERT_TRUE(c.server.set_no_delay(true));
    ASSERT_TRUE(send_all(c.server, bytes_of("hello")));
    std::array<std::byte, 5> buffer{};
    ASSERT_TRUE(receive_exact(c.client, buffer));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size()), "hello");
}

}  // namespace
}  // namespace kestrum::platform
