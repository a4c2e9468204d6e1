#pragma once
// A process-wide value behind a lock of its own.
//
// A holder that leaves the lock while an exception is unwinding through it, and was not
// unwinding yet when it took the lock, poisons the store for good: the value may be half
// updated, so from then on setters drop their argument and readers see the empty value
// (a default-constructed T: an empty list or none). Nothing is ever reported; callers that
// must know ask `Guard::poisoned()`.
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace kestrum {

template <class T>
class SharedStore {
public:
    // Exclusive access to the value; poisons the store when destroyed by a failing holder.
    class Guard {
    public:
        Guard(Guard&&) = default;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (lock_.owns_lock() && std::uncaught_exceptions() > unwinding_at_lock_) {
                store_->poisoned_ = true;
            }
        }
        bool poisoned() const { return store_->poisoned_; }
        // Only meaningful when not poisoned; a poisoned value must not be trusted.
        T& value() { return store_->value_; }

    private:
        friend class SharedStore;
        Guard(SharedStore& store, std::unique_lock<std::mutex> lock)
            : store_(&store), lock_(std::move(lock)), unwinding_at_lock_(std::uncaught_exceptions()) {}
        SharedStore* store_;
        std::unique_lock<std::mutex> lock_;
        int unwinding_at_lock_;
    };

    SharedStore() = default;
    SharedStore(const SharedStore&) = delete;
    SharedStore& operator=(const SharedStore&) = delete;

    Guard lock() { return Guard(*this, std::unique_lock<std::mutex>(mutex_)); }

    // Gives up at once when another thread holds the lock.
    std::optional<Guard> try_lock() {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        return Guard(*this, std::move(lock));
    }

    // Replaces the value. The previous value (or, when poisoned, the argument) is released
    // after the lock is let go, so destructors never run under it.
    void set(T value) {
        {
            Guard guard = lock();
            if (!guard.poisoned()) std::swap(guard.value(), value);
        }
    }

    // A deep copy of the value; the empty value when poisoned.
    T snapshot() {
        Guard guard = lock();
        if (guard.poisoned()) return T{};
        return guard.value();
    }

    // Runs `f(T&)` under the lock; none when poisoned (for a void `f`: false when poisoned).
    template <class F>
    auto with(F&& f) {
        using R = std::invoke_result_t<F, T&>;
        Guard guard = lock();
        if constexpr (std::is_void_v<R>) {
            if (guard.poisoned()) return false;
            std::forward<F>(f)(guard.value());
            return true;
        } else {
            if (guard.poisoned()) return std::optional<R>{};
            return std::optional<R>(std::forward<F>(f)(guard.value()));
        }
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;  // guarded by mutex_
    T value_{};              // guarded by mutex_
};

}  // namespace kestrum
