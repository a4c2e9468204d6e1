#pragma once
// Puts the process-wide Precise tuning back to its initial values, for tests that
// change it through the command line or the setters.

namespace kestrum::test {

void reset_precise_tuning();

}  // namespace kestrum::test
