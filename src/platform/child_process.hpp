#pragma once
// Child processes of the program itself, started quietly and watched with a time limit.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrum::platform {

// The path of the running executable; none when the system does not say.
std::optional<std::filesystem::path> current_executable();

struct QuietChildResult {
    bool started = false;
    // The exit code when the child ended by itself with one; none when it was killed,
    // died of a signal or could not be waited for.
    std::optional<int> exit_code{};
};

// Starts `exe` with `args` (argv[0] is the path), standard input inherited and both
// output streams on the null device, then tests every `poll` whether it has ended; a
// child still running after `limit` is killed.
QuietChildResult run_quiet_child(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit, std::chrono::milliseconds poll);

}  // namespace kestrum::platform
