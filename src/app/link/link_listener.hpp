#pragma once
// The Blender link's two threads beside the window thread: the accept thread, which waits
// for add-on connections on the loopback listener, turns away a second add-on while one is
// connected and starts one session thread per accepted connection; and the session thread,
// which runs the session and leaves the shared state ready for the next connection.
#include "app/link/link_shared.hpp"
#include "core/channel.hpp"
#include "platform/socket.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace kestrum {

inline constexpr std::string_view kLinkAcceptThreadName = "kestrum blender link";
// How long the accept thread sleeps between polls of its non-blocking listener.
inline constexpr std::chrono::milliseconds kLinkAcceptPoll{100};
inline constexpr std::string_view kLinkBusyMessage = "Another Blender session is already connected.";

// Body of the accept thread. `listener` is bound to the loopback address and non-blocking.
// Returns once the stop flag is seen, after closing the listener, shutting down the
// connections of session threads still running and joining them.
void link_accept_loop(platform::Socket listener, Sender<LinkMessage> messages, LinkShared shared);

// Body of a session thread: runs the session on the connection's own handle, then empties
// the slot when it still holds this session's handle, clears the client text and asks for a
// redraw.
void link_session_thread(platform::Socket socket, std::uint64_t session, Sender<LinkMessage> messages,
                         LinkShared shared);

// The running accept thread. It ends by itself within one poll once the stop flag is set;
// `finished` tells whether it has, and the handle joins it when it goes (setting the stop
// flag first, so that it never waits for a link nobody stops).
class LinkAcceptThread {
public:
    LinkAcceptThread() = default;
    LinkAcceptThread(std::thread thread, std::shared_ptr<std::atomic<bool>> finished,
                     std::shared_ptr<std::atomic<bool>> stop);
    LinkAcceptThread(LinkAcceptThread&&) noexcept = default;
    LinkAcceptThread& operator=(LinkAcceptThread&& other) noexcept;
    ~LinkAcceptThread();

    bool finished() const;
    void join();

private:
    std::thread thread_;
    std::shared_ptr<std::atomic<bool>> finished_;
    std::shared_ptr<std::atomic<bool>> stop_;
};

// Starts the accept thread, named "kestrum blender link", on `listener`; the system's error
// text when the thread cannot be started (the listener is then closed).
std::expected<LinkAcceptThread, std::string> start_link_accept_thread(platform::Socket listener,
                                                                      Sender<LinkMessage> messages,
                                                                      LinkShared shared);

}  // namespace kestrum
