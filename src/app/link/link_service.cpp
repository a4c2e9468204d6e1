/*
 * Runs the window's side of the link once per frame: starts or restarts the listener, writes the
 * status text and answers forwarded messages. The steps share link.service, which is empty
 * whenever no link is listening, and later steps do nothing then. Stopping a link does not wait
 * for its accept thread; the handle stays in accept_threads until a later frame finds the thread
 * finished and joins it.
 */
#include "app/link/link_service.hpp"

#include "app/link/link_frame.hpp"

#include <fmt/format.h>

#include <cmath>
#include <thread>
#include <utility>

namespace kestrum {

namespace {

constexpr std::string_view kSpawnFailedText = "failed to spawn thread";

// Up to 11 binds 50 ms apart: an accept thread that was just stopped may hold the port for
// one more poll.
std::expected<platform::Socket, std::string> bind_listener(std::uint16_t port) {
    // The last failure returns before the pause, so 11 attempts mean at most 10 pauses, 500 ms in
    // which the calling thread is blocked. That outlasts the accept thread's 100 ms poll.
    for (int attempt = 1;; ++attempt) {
        if (auto listener = platform::Socket::listen_loopback(port)) return std::move(*listener);
        if (attempt == kLinkBindAttempts) return std::unexpected(fmt::format("Blender link: port {} is in use", port));
        std::this_thread::sleep_for(kLinkBindPause);
    }
}

std::expected<LinkService, std::string> start_link(LinkWindowSide& link, std::uint16_t port,
                                                   std::chrono::milliseconds write_limit, const LinkRedraw& redraw) {
    auto listener = bind_listener(port);
    if (!listener) return std::unexpected(listener.error());
    // The accept loop looks at its stop flag between polls; a blocking accept would keep it from
    // seeing the flag until the next connection.
    if (auto switched = listener->set_nonblocking(true); !switched)
        return std::unexpected(fmt::format("Blender link: {}", switched.error().message()));
    // The session threads call it unconditionally; a window-less program has nothing to wake.
    LinkSharedParts parts = make_link_shared(redraw ? redraw : LinkRedraw([] {}));
    // Has to be set before the accept thread gets its copy of the shared parts, from which it
    // reads the limit for each connection.
    parts.shared.write_limit = write_limit;
    auto thread = start_link_accept_thread(std::move(*listener), std::move(parts.messages), parts.shared);
    if (!thread) return std::unexpected(fmt::format("Blender link: {}", thread.error()));
    // Kept apart from the service, so that dropping the service does not run the handle's
    // destructor, which joins.
    link.accept_threads.push_back(std::move(*thread));
    return LinkService{std::move(parts.inbox), std::move(parts.shared), port};
}

// A thread sets its finished flag as the last act of its body, so the join has next to nothing to
// wait for.
void join_finished_accept_threads(LinkWindowSide& link) {
    std::erase_if(link.accept_threads, [](LinkAcceptThread& thread) {
        if (!thread.finished()) return false;
        thread.join();
        return true;
    });
}

void start_when_due(LinkWindowSide& link, const LinkServiceFrame& frame, const LinkRedraw& redraw) {
    // The exchange uses the request up, so one request causes one restart.
    const bool requested = std::exchange(frame.relisten_requested, false);
    if (!requested && link.started) return;
    // Set before the attempt, so a failed start is not tried again in every frame, each time with
    // the pauses of bind_listener; the next try needs a request.
    link.started = true;
    // The earlier link has to let go first, as it may hold the very port that is bound next.
    stop_link_service(link);
    if (!frame.listen) {
        frame.status = "Not listening for Blender.";
        return;
    }
    auto service = start_link(link, link_port_number(frame.port), frame.write_limit, redraw);
    if (!service) {
        frame.status = service.error();
        return;
    }
    link.service = std::move(*service);
}

// A link whose accept thread could not start a session accepts nothing more: it is stopped,
// and its status stays until the next start.
void stop_after_spawn_failure(LinkWindowSide& link, std::string& status) {
    if (!link.service || !link.service->shared.spawn_failed->load()) return;
    stop_link_service(link);
    status = fmt::format("Blender link: {}", kSpawnFailedText);
}

void write_status(const LinkWindowSide& link, std::string& status) {
    // Leaves the text alone without a service, so a start error or the spawn failure stays
    // readable.
    if (!link.service) return;
    if (std::optional<std::string> client = link_client_text(*link.service->shared.client_text))
        status = fmt::format("Connected to {}", *client);
    else
        status = fmt::format("Listening on port {}", link.service->port);
}

void answer_messages(LinkWindowSide& link, const LinkMessageHandler& handle, const LinkRedraw& redraw) {
    while (link.service) {
        auto message = link.service->inbox.try_recv();
        if (!message) return;
        const nlohmann::json reply = handle(*message);
        // The handling may have stopped the link (a new start or the end of the program).
        if (!link.service) return;
        LinkSessionSlot& slot = *link.service->shared.slot;
        link_send(slot, reply);
        // The exchange empties the outbox whether or not the writes succeed. After a failed write
        // the slot is empty and the remaining messages go nowhere.
        for (const nlohmann::json& queued : std::exchange(link.outbox, {})) link_send(slot, queued);
        if (redraw) redraw();
    }
}

}  // namespace

std::uint16_t link_port_number(double port) {
    // Both range checks must precede the cast, which is undefined for a double outside the
    // target's range. NaN needs its own test because it fails both comparisons. For example,
    // 8080.9 gives 8080 and 70000 gives 65535.
    if (std::isnan(port) || port < 0.0) return 0;
    if (port > 65535.0) return 65535;
    return static_cast<std::uint16_t>(port);
}

// The spawn failure is handled before the status is written; otherwise the text would still say
// that the link is listening.
void run_link_service(LinkWindowSide& link, LinkServiceFrame frame, const LinkMessageHandler& handle,
                      const LinkRedraw& redraw) {
    join_finished_accept_threads(link);
    start_when_due(link, frame, redraw);
    stop_after_spawn_failure(link, frame.status);
    write_status(link, frame.status);
    answer_messages(link, handle, redraw);
}

void link_send(LinkSessionSlot& slot, const nlohmann::json& message) {
    // The returned false is what tells the slot to drop the connection.
    slot.with_socket(
        [&](const platform::Socket& socket) { return link_send_message(socket, message).has_value(); });
}

std::optional<std::string> link_client_text(const LinkClientText& client_text) { return client_text.get(); }

void stop_link_service(LinkWindowSide& link) {
    if (!link.service) return;
    // The flag is set through the window's share, so this comes before the reset. The accept
    // thread holds shares of its own and can still read the flag afterwards.
    stop_link_shared(link.service->shared);
    link.service.reset();
}

}  // namespace kestrum
