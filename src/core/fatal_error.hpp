#pragma once
// The one exception type of the program: a fatal error that ends the thread it is
// raised on. Every thread's top level catches it; the process-level handler writes
// the error report. Ordinary failures travel as std::expected values instead.
#include <stdexcept>
#include <string>

namespace kestrum {

class FatalError : public std::runtime_error {
public:
    explicit FatalError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace kestrum
