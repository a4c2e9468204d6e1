#pragma once
// The state the Blender link's threads share: the session slot through which every write to
// the connected add-on goes, the connected add-on's name, the stop flag, the redraw request
// and the channel that carries data messages to the window thread.
#include "core/channel.hpp"
#include "platform/socket.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrum {

// One data message handed from the session thread to the window thread.
struct LinkMessage {
    std::vector<std::uint8_t> payload;
    // The whole header object as received, "type" and "id" included.
    nlohmann::json header;
};

// The write handle of the current session's connection behind its lock. Each stored handle
// carries the number of the session it belongs to, so that the end of an old session never
// empties the slot of a newer one.
class LinkSessionSlot {
public:
    // Runs `write(socket)` under the lock when a handle is held; false when the slot is empty.
    // When `write` returns false the connection is shut down both ways, its handle closed and
    // the slot emptied in the same hold of the lock, so that the session reading it ends too.
    template <class Write>
    bool with_socket(Write&& write) {
        std::lock_guard lock(mutex_);
        if (!socket_) return false;
        if (!std::forward<Write>(write)(*socket_)) drop_locked();
        return true;
    }

    // As `with_socket`, but only while the slot holds the handle of session `session`: a
    // session whose add-on the window dropped must not write to the next add-on.
    template <class Write>
    bool with_session_socket(std::uint64_t session, Write&& write) {
        std::lock_guard lock(mutex_);
        if (!socket_ || session_ != session) return false;
        if (!std::forward<Write>(write)(*socket_)) drop_locked();
        return true;
    }

    bool occupied() const;
    // Whether the slot holds the handle of session `session`.
    bool holds(std::uint64_t session) const;
    // Whether the slot holds the handle of a session other than `session`.
    bool held_by_other(std::uint64_t session) const;
    // Stores the handle of session `session`, closing a handle still held.
    void store(platform::Socket socket, std::uint64_t session);
    // Takes the handle out; the slot is empty afterwards.
    std::optional<platform::Socket> take();
    // Closes and takes out the handle when it belongs to `session`.
    void release_session(std::uint64_t session);

private:
    void drop_locked();

    mutable std::mutex mutex_;
    std::optional<platform::Socket> socket_;
    std::uint64_t session_ = 0;
};

// The connected add-on's name from the last hello of the current session.
class LinkClientText {
public:
    // A copy of the text, or none.
    std::optional<std::string> get() const;
    void set(std::optional<std::string> text);

private:
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
};

using LinkRedraw = std::function<void()>;

inline constexpr std::chrono::milliseconds kLinkWriteLimit{10'000};

using LinkThreadStarter = std::function<std::thread(std::function<void()>)>;

// The shares that the window side, the accept thread and the session thread hold; each part
// lives until its last holder lets it go.
struct LinkShared {
    std::shared_ptr<LinkSessionSlot> slot;
    std::shared_ptr<LinkClientText> client_text;
    std::shared_ptr<std::atomic<bool>> stop;
    // Asks the main window for a redraw; callable from any thread.
    LinkRedraw redraw;
    // Sends to the add-on that wait longer than this fail, so an add-on that stops reading
    // never blocks the window thread for good.
    std::chrono::milliseconds write_limit = kLinkWriteLimit;
    // Set by the accept thread when it could not start a session thread and stopped accepting.
    std::shared_ptr<std::atomic<bool>> spawn_failed;
    // Starts a session thread; a failure throws std::system_error as std::thread does.
    LinkThreadStarter start_thread;
};

struct LinkSharedParts {
    LinkShared shared;
    Sender<LinkMessage> messages;
    Receiver<LinkMessage> inbox;
};

// A fresh shared state: an empty slot, no client text, the stop flag false, and an unbounded
// message channel whose receiving end belongs to the window side.
LinkSharedParts make_link_shared(LinkRedraw redraw);

// Writes `value` as one frame when the slot holds the handle of session `session`. A failed
// write is dropped and leaves the handle in the slot, so later writes are tried again.
void link_session_send(LinkSessionSlot& slot, std::uint64_t session, const nlohmann::json& value);

// Stops the link from the window side: sets the stop flag, then takes the slot's handle out,
// shuts the connection down in both directions and closes it, which ends a session waiting
// for its next frame at once.
void stop_link_shared(const LinkShared& shared);

}  // namespace kestrum
