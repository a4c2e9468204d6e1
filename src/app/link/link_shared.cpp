/*
 * Guards one write handle and one text with a mutex each, so threads meet only in short locked
 * calls. A handle enters the slot together with its session number, and later numbered calls
 * compare that number under the same lock, so a late call from an old session finds a mismatch.
 * The stop path empties the slot whatever number it carries.
 */
#include "app/link/link_shared.hpp"

#include "app/link/link_frame.hpp"

namespace kestrum {

bool LinkSessionSlot::occupied() const {
    std::lock_guard lock(mutex_);
    return socket_.has_value();
}

bool LinkSessionSlot::holds(std::uint64_t session) const {
    std::lock_guard lock(mutex_);
    return socket_.has_value() && session_ == session;
}

bool LinkSessionSlot::held_by_other(std::uint64_t session) const {
    std::lock_guard lock(mutex_);
    return socket_.has_value() && session_ != session;
}

// The caller must hold mutex_ and have found a handle. The shutdown comes first because it acts on
// the connection, so a reader on another handle of it wakes too; closing this handle alone would
// not reach that reader.
void LinkSessionSlot::drop_locked() {
    (void)socket_->shutdown_both();
    socket_.reset();
}

void LinkSessionSlot::store(platform::Socket socket, std::uint64_t session) {
    std::lock_guard lock(mutex_);
    socket_ = std::move(socket);
    session_ = session;
}

std::optional<platform::Socket> LinkSessionSlot::take() {
    std::lock_guard lock(mutex_);
    // A plain move would leave the optional engaged with a moved-from socket.
    return std::exchange(socket_, std::nullopt);
}

void LinkSessionSlot::release_session(std::uint64_t session) {
    std::lock_guard lock(mutex_);
    if (session_ == session) socket_.reset();
}

std::optional<std::string> LinkClientText::get() const {
    std::lock_guard lock(mutex_);
    return text_;
}

void LinkClientText::set(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
}

LinkSharedParts make_link_shared(LinkRedraw redraw) {
    auto [messages, inbox] = make_channel<LinkMessage>();
    LinkShared shared{std::make_shared<LinkSessionSlot>(),
                      std::make_shared<LinkClientText>(),
                      std::make_shared<std::atomic<bool>>(false),
                      std::move(redraw),
                      kLinkWriteLimit,
                      std::make_shared<std::atomic<bool>>(false),
                      [](std::function<void()> body) { return std::thread(std::move(body)); }};
    return {std::move(shared), std::move(messages), std::move(inbox)};
}

void link_session_send(LinkSessionSlot& slot, std::uint64_t session, const nlohmann::json& value) {
    slot.with_session_socket(session, [&](const platform::Socket& socket) {
        (void)link_send_message(socket, value);
        return true;
    });
}

void stop_link_shared(const LinkShared& shared) {
    // The flag goes first so that a thread woken by the shutdown already finds it set.
    shared.stop->store(true);
    if (std::optional<platform::Socket> socket = shared.slot->take()) (void)socket->shutdown_both();
}

}  // namespace kestrum
