#pragma once
// Sets or clears one environment variable for the life of a test scope; restored after it, also
// when an assertion leaves the scope early.
#include <cstdlib>
#include <optional>
#include <string>

namespace kestrum {

class ScopedEnv {
public:
    // A null value clears the variable for the scope.
    ScopedEnv(const char* name, const char* value)
        : ScopedEnv(name, value ? std::optional<std::string>(value) : std::nullopt) {}
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// The prefetch stock moves its oldest entries to disk while free memory is below its floor (12 GB
// by default, which a loaded machine crosses). A floor of 2 GB and no explicit store limit keep
// what a test built ahead in memory, where it can compare it with what a build takes.
struct PrefetchFloorAt2Gb {
    ScopedEnv size{"KESTRUM_PREFETCH_GB", "0"};
    ScopedEnv fraction{"KESTRUM_PREFETCH_RAM_FRACTION", "0.98"};
    ScopedEnv no_limit{"KESTRUM_PREFETCH_STORE_GB", std::nullopt};
};

}  // namespace kestrum
