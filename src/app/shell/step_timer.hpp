#pragma once
// The frame's timer of its long stretches: each stretch runs from the last stamp to the
// moment it is ended, and one that took more than 0.3 s is reported on standard output.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

// "Window: slow step {label}: {seconds:.2} s\n" for a stretch longer than 0.3 s, else none.
std::optional<std::string> slow_step_line(std::string_view label, double seconds);

class StepTimer {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    using Print = std::function<void(std::string_view)>;

    // Stamps now. The defaults are the steady clock and standard output.
    explicit StepTimer(Now now = {}, Print print = {});

    // A new stamp: the next stretch begins here.
    void restart();
    // Ends the stretch `label` begun at the stamp, reports it when slow, and stamps again.
    // A clock that went backwards counts as no time.
    void lap(std::string_view label);

private:
    Now now_;
    Print print_;
    Clock::time_point stamp_;
};

}  // namespace kestrum
