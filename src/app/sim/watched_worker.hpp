#pragma once
// A worker thread of the solver loop whose end the loop sees without blocking: the body's
// result waits in a slot behind the finished flag. One that is no longer wanted goes to the
// list of threads left running, which joins it once it has finished.
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "app/sim/solver_handle.hpp"

namespace kestrum {

template <class Result>
class WatchedWorker {
public:
    struct Slot {
        std::atomic<bool> finished{false};
        std::optional<Result> result;  // none: the body failed unexpectedly
    };

    template <class Body>
    static WatchedWorker start(Body body) {
        WatchedWorker worker;
        worker.slot_ = std::make_shared<Slot>();
        worker.thread_ = std::thread([slot = worker.slot_, body = std::move(body)]() mutable {
            try {
                slot->result.emplace(body());
            } catch (...) {
                slot->result.reset();
            }
            slot->finished.store(true, std::memory_order_release);
        });
        return worker;
    }

    WatchedWorker() = default;
    WatchedWorker(WatchedWorker&&) = default;
    WatchedWorker& operator=(WatchedWorker&& other) noexcept {
        if (this != &other) {
            leave();
            thread_ = std::move(other.thread_);
            slot_ = std::move(other.slot_);
        }
        return *this;
    }
    ~WatchedWorker() { leave(); }

    bool running() const { return slot_ != nullptr; }
    bool finished() const { return slot_ && slot_->finished.load(std::memory_order_acquire); }

    std::optional<Result> join() {
        if (thread_.joinable()) thread_.join();
        std::optional<Result> result = slot_ ? std::move(slot_->result) : std::nullopt;
        slot_.reset();
        return result;
    }

    // Gives the thread up: its result is never read.
    void leave() {
        if (thread_.joinable()) {
            leave_worker_thread(std::move(thread_), std::shared_ptr<const std::atomic<bool>>(slot_, &slot_->finished));
        }
        slot_.reset();
    }

private:
    std::thread thread_;
    std::shared_ptr<Slot> slot_;
};

}  // namespace kestrum
