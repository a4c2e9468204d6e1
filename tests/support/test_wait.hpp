#pragma once
// How long a test waits on a program or a run. The waits are sized for the normal build; a
// sanitized build runs the same work many times slower, so its script stretches every wait by
// the whole factor in KESTRUM_TEST_WAIT_FACTOR (absent or not a whole number from 1 to 1000: 1).
#include <chrono>

namespace kestrum::test {

int test_wait_factor();

template <class Rep, class Period>
std::chrono::duration<Rep, Period> test_wait(std::chrono::duration<Rep, Period> wait) {
    return wait * test_wait_factor();
}

}  // namespace kestrum::test
