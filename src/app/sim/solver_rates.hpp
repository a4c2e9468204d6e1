#pragma once
// The measured solver speeds (cell updates per second) for Fast, Mid and Precise, which the
// run summary's flow-through time reads, and solver-rates.json in the settings folder that
// keeps them per GPU across sessions.
#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

// The process-wide table: Fast, Mid, Precise; 0 means not measured.
std::array<double, 3> solver_rates();
void set_solver_rates(const std::array<double, 3>& rates);

// "fast" 0, "mid" 1, anything else 2.
std::size_t solver_rate_index(std::string_view solver_mode);

// Folds a measured rate into the table (weight 0.1 on the new value once one exists) and
// rewrites solver-rates.json at most once in 20 s. Rates that are not positive and finite
// are ignored.
void write_solver_rates(std::string_view solver_mode, double rate);

// Seeds the table from this GPU's member of the file; entries that are not positive finite
// numbers leave the table as it is.
void load_solver_rates(const std::filesystem::path& folder, std::string_view gpu_key);

// Rewrites the file with this GPU's rates, keeping other GPUs' members. A file that does
// not hold a JSON object is replaced. The new text goes to a temporary file in the same
// folder that then replaces the old one, so an interrupted write never loses the file.
// False when the file could not be written.
bool store_solver_rates(const std::filesystem::path& folder, std::string_view gpu_key,
                        const std::array<double, 3>& rates);

// The 20 s throttle of the file writes; the process has one.
class SolverRatesWriter {
public:
    static constexpr std::chrono::seconds kMinInterval{20};

    // Stores the rates unless the last write was at most 20 s before `now`; without a folder
    // or a GPU key nothing is stored, but the time still counts as a write.
    void write(const std::array<double, 3>& rates, const std::optional<std::filesystem::path>& folder,
               const std::optional<std::string>& gpu_key, std::chrono::steady_clock::time_point now);

private:
    std::mutex lock_;
    std::optional<std::chrono::steady_clock::time_point> last_write_;
};

}  // namespace kestrum
