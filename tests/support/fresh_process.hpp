#pragma once
// Runs one test of the current test program in a fresh copy of the program and returns what
// it printed: switches that are read once per process show how they start only there.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum::test {

struct FreshProcessOutput {
    std::string out;     // standard output
    bool passed = false;  // exited with code 0
};

// `test` is the full name of the test ("Suite.DISABLED_Body"); each variable of `env` is set
// to its value, or removed when the value is null.
FreshProcessOutput run_test_in_fresh_process(std::string_view test,
                                             const std::vector<std::pair<const char*, const char*>>& env);

}  // namespace kestrum::test
