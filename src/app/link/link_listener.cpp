#include "app/link/link_listener.hpp"

#include "app/link/link_frame.hpp"
#include "app/link/link_session.hpp"
#include "platform/thread_name.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrum {

namespace {

// A session thread as the accept thread keeps it: its handle, whether its body has ended,
// and a third handle of its connection through which a stop ends a read it waits in.
struct SessionRecord {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
    platform::Socket wake;
};

void join_ended_sessions(std::vector<SessionRecord>& sessions) {
    std::erase_if(sessions, [](SessionRecord& record) {
        if (!record.ended->load()) return false;
        record.thread.join();
        return true;
    });
}

// A session that no longer owns the slot (the window emptied it after a failed write) would
// otherwise read its connection until the add-on closes it.
void end_sessions(std::vector<SessionRecord>& sessions) {
    for (SessionRecord& record : sessions) {
        if (record.wake.valid()) (void)record.wake.shutdown_both();
    }
    for (SessionRecord& record : sessions) record.thread.join();
    sessions.clear();
}

void turn_away(const platform::Socket& socket) {
    (void)link_send_message(socket, link_error_reply(nullptr, kLinkBusyMessage));
    (void)socket.shutdown_both();
}

enum class Admission : std::uint8_t { Admitted, Refused, SpawnFailed };

Admission admit(platform::Socket socket, std::uint64_t session, const Sender<LinkMessage>& messages,
                const LinkShared& shared, std::vector<SessionRecord>& sessions) {
    (void)socket.set_nonblocking(false);
    (void)socket.set_no_delay(true);
    if (shared.slot->occupied()) {
        turn_away(socket);
        return Admission::Refused;
    }
    auto write_handle = socket.duplicate();
    auto wake_handle = socket.duplicate();
    if (!write_handle || !wake_handle) return Admission::Refused;
    (void)write_handle->set_send_timeout(shared.write_limit);
    shared.slot->store(std::move(*write_handle), session);

    auto ended = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread thread = shared.start_thread([socket = std::make_shared<platform::Socket>(std::move(socket)),
                                                  session, messages, shared, ended] {
            link_session_thread(std::move(*socket), session, messages, shared);
            ended->store(true);
        });
        sessions.push_back({std::move(thread), std::move(ended), std::move(*wake_handle)});
        return Admission::Admitted;
    } catch (const std::system_error&) {
        // Nobody would read the new connection: take its handle out again, so the add-on
        // sees it closed.
        shared.slot->release_session(session);
        return Admission::SpawnFailed;
    }
}

void wait_for_stop(const std::atomic<bool>& stop, std::vector<SessionRecord>& sessions) {
    while (!stop.load()) {
        join_ended_sessions(sessions);
        std::this_thread::sleep_for(kLinkAcceptPoll);
    }
}

}  // namespace

void link_session_thread(platform::Socket socket, std::uint64_t session, Sender<LinkMessage> messages,
                         LinkShared shared) {
    link_connection_loop(std::move(socket), session, messages, *shared.slot, *shared.client_text, *shared.stop,
                         shared.redraw);
    // The client text names whichever add-on holds the slot; once a newer add-on holds it,
    // the text is that one's.
    if (!shared.slot->held_by_other(session)) shared.client_text->set(std::nullopt);
    shared.slot->release_session(session);
    shared.redraw();
}

void link_accept_loop(platform::Socket listener, Sender<LinkMessage> messages, LinkShared shared) {
    std::vector<SessionRecord> sessions;
    std::uint64_t next_session = 1;
    while (!shared.stop->load()) {
        join_ended_sessions(sessions);
        auto accepted = listener.accept();
        if (!accepted || accepted->family == platform::PeerFamily::Other) {
            std::this_thread::sleep_for(kLinkAcceptPoll);
            continue;
        }
        const Admission admission =
            admit(std::move(accepted->socket), next_session++, messages, shared, sessions);
        if (admission == Admission::SpawnFailed) {
            std::fputs(fmt::format("{}: failed to spawn thread\n", kLinkAcceptThreadName).c_str(), stderr);
            shared.spawn_failed->store(true);
            // Nothing more is accepted until the link is started anew; the thread stays only
            // to end the sessions it started.
            listener.close();
            wait_for_stop(*shared.stop, sessions);
        }
    }
    listener.close();
    end_sessions(sessions);
}

LinkAcceptThread::LinkAcceptThread(std::thread thread, std::shared_ptr<std::atomic<bool>> finished,
                                   std::shared_ptr<std::atomic<bool>> stop)
    : thread_(std::move(thread)), finished_(std::move(finished)), stop_(std::move(stop)) {}

LinkAcceptThread& LinkAcceptThread::operator=(LinkAcceptThread&& other) noexcept {
    if (this != &other) {
        join();
        thread_ = std::move(other.thread_);
        finished_ = std::move(other.finished_);
        stop_ = std::move(other.stop_);
    }
    return *this;
}

LinkAcceptThread::~LinkAcceptThread() { join(); }

bool LinkAcceptThread::finished() const { return !finished_ || finished_->load(); }

void LinkAcceptThread::join() {
    if (!thread_.joinable()) return;
    if (stop_) stop_->store(true);
    thread_.join();
}

std::expected<LinkAcceptThread, std::string> start_link_accept_thread(platform::Socket listener,
                                                                      Sender<LinkMessage> messages,
                                                                      LinkShared shared) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto stop = shared.stop;
    try {
        std::thread thread([listener = std::move(listener), messages = std::move(messages),
                            shared = std::move(shared), finished]() mutable {
            platform::name_calling_thread(kLinkAcceptThreadName);
            link_accept_loop(std::move(listener), std::move(messages), std::move(shared));
            finished->store(true);
        });
        return LinkAcceptThread(std::move(thread), std::move(finished), std::move(stop));
    } catch (const std::system_error& error) {
        return std::unexpected(std::string(error.what()));
    }
}

}  // namespace kestrum
