#pragma once
// A message channel between threads: any number of senders, one receiver.
// The channel closes for the receiver when the last sender is gone (messages already
// queued are still delivered), and for the senders when the receiver is gone (a send then
// fails and the message is destroyed by the sender).
// `make_channel` gives an unbounded channel; `make_bounded_channel` one that holds at most
// a fixed number of messages, whose send never waits but fails while the channel is full.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrum {

enum class RecvError : std::uint8_t {
    Empty,    // nothing queued, senders remain
    Timeout,  // nothing arrived in time, senders remain
    Closed,   // nothing queued and every sender is gone
};

enum class SendError : std::uint8_t {
    Full,    // a bounded channel holds its capacity of messages
    Closed,  // the receiver is gone (or the sender is empty)
};

namespace detail {

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<T> queue;
    std::size_t senders = 1;
    std::size_t capacity = std::numeric_limits<std::size_t>::max();
    bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel();
template <class T>
std::pair<Sender<T>, Receiver<T>> make_bounded_channel(std::size_t capacity);

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // False when the receiver is gone, this sender is empty or a bounded channel is full;
    // the value is then dropped. Never waits for room.
    [[nodiscard]] bool send(T value) const { return try_send(std::move(value)).has_value(); }

    // As `send`, telling a full channel from a closed one.
    std::expected<void, SendError> try_send(T value) const {
        if (!state_) return std::unexpected(SendError::Closed);
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return std::unexpected(SendError::Closed);
            if (state_->queue.size() >= state_->capacity) return std::unexpected(SendError::Full);
            state_->queue.push_back(std::move(value));
        }
        state_->arrived.notify_one();
        return {};
    }

    // True while a receiver exists.
    bool connected() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_alive;
    }

    explicit operator bool() const { return state_ != nullptr; }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
    friend std::pair<Sender<T>, Receiver<T>> make_bounded_channel<T>(std::size_t);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->arrived.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // Blocks until a message arrives; none once the channel is closed and drained.
    std::optional<T> recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->arrived.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop(lock);
    }

    std::expected<T, RecvError> try_recv() {
        if (!state_) return std::unexpected(RecvError::Closed);
        std::unique_lock lock(state_->mutex);
        if (auto value = pop(lock)) return std::move(*value);
        return std::unexpected(state_->senders == 0 ? RecvError::Closed : RecvError::Empty);
    }

    template <class Rep, class Period>
    std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> limit) {
        if (!state_) return std::unexpected(RecvError::Closed);
        std::unique_lock lock(state_->mutex);
        state_->arrived.wait_for(lock, limit, [&] { return !state_->queue.empty() || state_->senders == 0; });
        if (auto value = pop(lock)) return std::move(*value);
        return std::unexpected(state_->senders == 0 ? RecvError::Closed : RecvError::Timeout);
    }

    explicit operator bool() const { return state_ != nullptr; }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
    friend std::pair<Sender<T>, Receiver<T>> make_bounded_channel<T>(std::size_t);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::optional<T> pop(std::unique_lock<std::mutex>&) {
        if (state_->queue.empty()) return std::nullopt;
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
    }

    // Senders fail from now on; queued messages are destroyed outside the lock.
    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

// A channel holding at most `capacity` (at least 1) undelivered messages.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_bounded_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>();
    state->capacity = capacity == 0 ? 1 : capacity;
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kestrum
