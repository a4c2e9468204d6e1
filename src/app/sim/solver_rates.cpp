/*
 * Keeps three solver speeds in a process-wide table behind a mutex and mirrors them to a JSON file
 * keyed by GPU. A measured rate is blended in under the table's lock, then a copy goes to the
 * throttled writer, so disk work does not hold up readers of the table. Loading puts the file's
 * usable entries into the same slots and overwrites what is there, so a load after a measurement
 * replaces it.
 */
#include "app/sim/solver_rates.hpp"

#include <cmath>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/project/settings_file.hpp"
#include "app/shell/gpu_setup.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kRatesFileName = "solver-rates.json";

struct RatesTable {
    std::mutex lock;
    std::array<double, 3> rates{};
};

RatesTable& table() {
    static RatesTable state;
    return state;
}

SolverRatesWriter& process_writer() {
    static SolverRatesWriter writer;
    return writer;
}

// A NaN or infinity let into the running average would stay there, and zero already stands for an
// unmeasured slot.
bool positive_finite(double value) { return std::isfinite(value) && value > 0.0; }

// With exceptions off, malformed text parses to a discarded value, which is not an object, so it
// ends as an empty object like a file that cannot be read.
nlohmann::json existing_object(const std::filesystem::path& file) {
    const auto text = read_whole_file(file);
    if (!text) return nlohmann::json::object();
    nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
}

// The random part keeps two writers off the same temporary file.
std::filesystem::path temporary_name(const std::filesystem::path& file) {
    std::random_device entropy;
    return file.parent_path() / fmt::format(".{}.{:08x}.tmp", file.filename().string(), entropy());
}

}  // namespace

std::array<double, 3> solver_rates() {
    std::lock_guard guard(table().lock);
    return table().rates;
}

void set_solver_rates(const std::array<double, 3>& rates) {
    std::lock_guard guard(table().lock);
    table().rates = rates;
}

std::size_t solver_rate_index(std::string_view solver_mode) {
    if (solver_mode == "fast") return 0;
    if (solver_mode == "mid") return 1;
    return 2;
}

void write_solver_rates(std::string_view solver_mode, double rate) {
    if (!positive_finite(rate)) return;
    std::array<double, 3> rates;
    {
        std::lock_guard guard(table().lock);
        double& entry = table().rates[solver_rate_index(solver_mode)];
        // The first rate is taken whole, later ones are smoothed: 100 in the slot and a new 200
        // give 0.1 * 200 + 0.9 * 100 = 110.
        entry = entry > 0.0 ? 0.1 * rate + 0.9 * entry : rate;
        rates = table().rates;
    }
    process_writer().write(rates, settings_dir(), gpu_description(), std::chrono::steady_clock::now());
}

void load_solver_rates(const std::filesystem::path& folder, std::string_view gpu_key) {
    const nlohmann::json object = existing_object(folder / kRatesFileName);
    const auto member = object.find(std::string(gpu_key));
    if (member == object.end() || !member->is_array()) return;
    std::lock_guard guard(table().lock);
    for (std::size_t i = 0; i < 3 && i < member->size(); ++i) {
        const nlohmann::json& value = (*member)[i];
        if (value.is_number() && positive_finite(value.get<double>())) table().rates[i] = value.get<double>();
    }
}

bool store_solver_rates(const std::filesystem::path& folder, std::string_view gpu_key,
                        const std::array<double, 3>& rates) {
    const std::filesystem::path file = folder / kRatesFileName;
    nlohmann::json object = existing_object(file);
    nlohmann::json values = nlohmann::json::array();
    for (const double rate : rates) {
        if (positive_finite(rate)) {
            values.push_back(rate);
        } else {
            // Null holds the place, so later rates keep their index; loading skips it as not a
            // number.
            values.push_back(nullptr);
        }
    }
    object[std::string(gpu_key)] = std::move(values);
    // Without the replace handler, a key with invalid UTF-8 would make the dump throw.
    const std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const std::filesystem::path temporary = temporary_name(file);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // Closing flushes the buffer, so a full disk shows in the stream state before the rename.
        out.close();
        if (!out) {
            std::filesystem::remove(temporary, error);
            return false;
        }
    }
    std::filesystem::rename(temporary, file, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        return false;
    }
    return true;
}

void SolverRatesWriter::write(const std::array<double, 3>& rates, const std::optional<std::filesystem::path>& folder,
                              const std::optional<std::string>& gpu_key, std::chrono::steady_clock::time_point now) {
    std::lock_guard guard(lock_);
    if (last_write_ && now - *last_write_ <= kMinInterval) return;
    // Set before the store and whatever its result, so a failed store also waits out the interval.
    last_write_ = now;
    if (!folder || !gpu_key) return;
    store_solver_rates(*folder, *gpu_key, rates);
}

}  // namespace kestrum
