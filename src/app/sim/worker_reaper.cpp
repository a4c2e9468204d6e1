#include "app/sim/worker_reaper.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <utility>

namespace kestrum {
namespace {

class Reaper {
public:
    Reaper() = default;
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;
    // Stops the loop once the workers handed in so far are joined.
    ~Reaper() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        // Workers left when the reaper thread never started are joined here.
        for (std::jthread& worker : waiting_) worker = std::jthread();
    }

    void take(std::jthread worker) {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                // No thread for the reaper: the worker joins where it is dropped.
                return;
            }
        }
        waiting_.push_back(std::move(worker));
        wake_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return ending_ || !waiting_.empty(); });
            if (waiting_.empty()) return;
            std::jthread worker = std::move(waiting_.front());
            waiting_.pop_front();
            lock.unlock();
            worker = std::jthread();  // joins
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::jthread> waiting_;
    bool ending_ = false;
    std::thread thread_;
};

Reaper& reaper() {
    static Reaper instance;
    return instance;
}

}  // namespace

void hand_to_reaper(std::jthread worker) {
    if (!worker.joinable()) return;
    reaper().take(std::move(worker));
}

}  // namespace kestrum
