/*
 * Wraps getenv, setenv, unsetenv and a walk over environ in one process-wide reader-writer lock.
 * Readers share it and copy or compare the text before they let it go, since a later change may
 * overwrite what getenv pointed to; the two changers hold it alone. Names and values are checked
 * and copied into terminated strings before a change takes the lock, so it is held for little more
 * than the C call.
 */
#include "platform/environment.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

extern char** environ;

namespace kestrum::platform {
namespace {

// The static inside the function is built on first use, so even code that runs during static
// initialisation finds a ready lock.
std::shared_mutex& environment_lock() {
    static std::shared_mutex lock;
    return lock;
}

// setenv and unsetenv refuse a name with "=" themselves; a NUL would cut the text short
// without a word, so it is refused here with the same error.
bool acceptable(std::string_view name, std::string_view value) {
    return !name.empty() && name.find('\0') == std::string_view::npos && name.find('=') == std::string_view::npos &&
           value.find('\0') == std::string_view::npos;
}

std::unexpected<std::string> system_error(int code) { return std::unexpected(std::string(std::strerror(code))); }

}  // namespace

std::optional<std::string> env_value(const char* name) {
    std::shared_lock lock(environment_lock());
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

bool env_present(const char* name) {
    std::shared_lock lock(environment_lock());
    return std::getenv(name) != nullptr;
}

bool env_equals(const char* name, std::string_view value) {
    std::shared_lock lock(environment_lock());
    const char* v = std::getenv(name);
    // An unset variable equals nothing, not even an empty `value`.
    return v && value == v;
}

std::expected<void, std::string> set_env(std::string_view name, std::string_view value) {
    if (!acceptable(name, value)) return system_error(EINVAL);
    const std::string n(name), v(value);
    std::unique_lock lock(environment_lock());
    if (::setenv(n.c_str(), v.c_str(), 1) != 0) return system_error(errno);
    return {};
}

std::expected<void, std::string> remove_env(std::string_view name) {
    if (!acceptable(name, {})) return system_error(EINVAL);
    const std::string n(name);
    std::unique_lock lock(environment_lock());
    if (::unsetenv(n.c_str()) != 0) return system_error(errno);
    return {};
}

std::vector<std::string> environment_with(std::string_view name, std::string_view value) {
    // The "=" keeps a name from matching a longer one: "PATH" drops "PATH=/bin" but leaves
    // "PATHEXT=x".
    const std::string prefix = std::string(name) + "=";
    std::vector<std::string> entries;
    {
        std::shared_lock lock(environment_lock());
        // environ itself can be null, for example after clearenv.
        for (char** entry = environ; entry && *entry; ++entry) {
            if (!std::string_view(*entry).starts_with(prefix)) entries.emplace_back(*entry);
        }
    }
    entries.push_back(prefix + std::string(value));
    return entries;
}

}  // namespace kestrum::platform
