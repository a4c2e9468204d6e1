// Feeds arbitrary bytes to a Blender link session as one connection's stream: the session
// reads, checks and answers or forwards frames until the stream ends, a frame is refused or
// the add-on says bye. Nothing may crash, hang or grow without the bytes to fill it, and
// every message that reaches the window has an object header naming its type.
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>

#include "app/link/link_session.hpp"
#include "app/link/link_shared.hpp"
#include "core/channel.hpp"
#include "fuzz_check.hpp"
#include "platform/socket.hpp"

using namespace kestrum;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
    platform::Socket session_end(ends[0]);
    const platform::Socket add_on(ends[1]);

    // The add-on writes the bytes and ends its half; a second thread drains the replies so
    // that the session never waits on a full socket.
    std::thread writer([&] {
        (void)platform::send_all(add_on, std::as_bytes(std::span(data, size)));
        (void)add_on.shutdown_send();
    });
    std::thread reader([&] {
        std::byte buffer[4096];
        while (true) {
            const auto got = add_on.receive(buffer);
            if (!got || *got == 0) break;
        }
    });

    auto write_handle = session_end.duplicate();
    require(write_handle.has_value());
    LinkSessionSlot slot;
    slot.store(std::move(*write_handle), 1);
    LinkClientText client_text;
    const std::atomic<bool> stop{false};
    auto [messages, inbox] = make_channel<LinkMessage>();
    link_connection_loop(std::move(session_end), 1, messages, slot, client_text, stop, [] {});
    // The window's side closing the connection ends both of the add-on's threads.
    if (auto socket = slot.take()) (void)socket->shutdown_both();
    writer.join();
    reader.join();

    while (auto message = inbox.try_recv()) {
        require(message->header.is_object());
        const auto type = message->header.find("type");
        require(type != message->header.end() && type->is_string());
    }
    return 0;
}
