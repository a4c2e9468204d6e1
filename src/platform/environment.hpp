#pragma once
// The process environment behind one lock. Batch jobs set and remove variables on the main
// thread while worker threads read their KESTRUM_ switches; the C library's own calls are
// not safe beside each other, so every read and change goes through here.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::platform {

// The value of a variable; none when it is not set.
std::optional<std::string> env_value(const char* name);

// Whether the variable is set (any value, even empty).
bool env_present(const char* name);

// Whether the variable is set to exactly `value`.
bool env_equals(const char* name, std::string_view value);

// Sets or replaces a variable. An empty name, a name with "=" and a NUL in the name or the
// value are refused with the system's error text.
std::expected<void, std::string> set_env(std::string_view name, std::string_view value);

// Removes a variable; a variable that is not set is no error.
std::expected<void, std::string> remove_env(std::string_view name);

// The environment as "NAME=value" entries, with `name` set to `value` in place of any
// inherited entry of that name: the environment of a child process.
std::vector<std::string> environment_with(std::string_view name, std::string_view value);

}  // namespace kestrum::platform
