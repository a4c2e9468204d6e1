/*
 * Formats diagnostic lines and prints them through print_text, and reads the environment variables
 * that switch them. The timeline keeps its start in a shared store: start_startup_timeline sets
 * it, log_startup_step measures from it and end_startup_timeline clears it. Each of these also
 * calls log_ram_usage first, so with the memory log on, a timeline step also resets the
 * allocator's peak.
 */
#include "core/diagnostic_logs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/console_output.hpp"
#include "core/counting_allocator.hpp"
#include "core/shared_store.hpp"
#include "platform/thread_priority.hpp"
#include "platform/environment.hpp"

namespace kestrum {
namespace {

constexpr double bytes_per_gb = 1073741824.0;

SharedStore<std::optional<MonotonicInstant>>& timeline_start() {
    static SharedStore<std::optional<MonotonicInstant>> store;
    return store;
}

// Read once, at the first call; later changes to the environment have no effect.
bool ram_log_enabled() {
    static const bool enabled = env_var_present("KESTRUM_RAM_LOG");
    return enabled;
}

}  // namespace

// The width of 6 lines the seconds up with the fixed zero line: 3.5 prints as "Startup   3.50 s".
std::string startup_step_line(double seconds, std::string_view message) {
    return fmt::format("Startup {:6.2f} s \u00b7 {}\n", seconds, message);
}

std::string ram_usage_line(std::string_view message, std::uint64_t in_use, std::uint64_t peak) {
    return fmt::format("RAM {}: {:.2f} GB in use (peak since last {:.2f} GB)\n", message,
                       static_cast<double>(in_use) / bytes_per_gb, static_cast<double>(peak) / bytes_per_gb);
}

std::string ram_part_line(std::string_view message, std::uint64_t bytes) {
    return fmt::format("RAM   part {}: {:.3f} GB\n", message, static_cast<double>(bytes) / bytes_per_gb);
}

std::string pose_trace_line(double milliseconds, std::string_view message) {
    return fmt::format("POSE TRACE {:.0f} {}\n", milliseconds, message);
}

void start_startup_timeline(std::string_view message, MonotonicInstant now) {
    log_ram_usage(message);
    timeline_start().set(now);  // a poisoned timeline keeps its start; the zero line still prints
    print_text(fmt::format("Startup   0.00 s \u00b7 {}\n", message));
}

void log_startup_step(std::string_view message, MonotonicInstant now) {
    log_ram_usage(message);
    // Printing under the lock keeps timeline lines of different threads whole and in order.
    timeline_start().with([&](std::optional<MonotonicInstant>& start) {
        if (start) print_text(startup_step_line(seconds_since(*start, now), message));
    });
}

// The step has to come before the clearing, as it prints nothing without a start.
void end_startup_timeline(std::string_view message, MonotonicInstant now) {
    log_startup_step(message, now);
    timeline_start().set(std::nullopt);
}

void log_ram_usage(std::string_view message) {
    if (ram_log_enabled()) print_ram_usage(message);
}

// The bytes in use become the new peak. Other threads add to the total before raising the peak, so
// the old peak can read lower than `in_use`; the larger of the two is shown.
void print_ram_usage(std::string_view message) {
    const std::uint64_t in_use = bytes_in_use();
    const std::uint64_t old_peak = exchange_peak_bytes(in_use);
    print_text(ram_usage_line(message, in_use, std::max(old_peak, in_use)));
}

void log_ram_part(std::string_view message, std::uint64_t bytes) {
    if (ram_log_enabled()) print_text(ram_part_line(message, bytes));
}

bool read_pose_trace_flag() { return env_var_present("KESTRUM_POSE_TRACE"); }

// Time zero is the first call on any thread, so the first line shows about 0 ms. The switch is
// read once, in that same call.
void pose_trace(std::string_view message) {
    static const MonotonicInstant start = std::chrono::steady_clock::now();
    static const bool enabled = read_pose_trace_flag();
    if (!enabled) return;
    print_text(pose_trace_line(seconds_since(start, std::chrono::steady_clock::now()) * 1000.0, message));
}

bool env_var_present(const char* name) { return platform::env_present(name); }

std::optional<double> env_number(const char* name) {
    const std::optional<std::string> text = platform::env_value(name);
    if (!text) return std::nullopt;
    std::string_view view = *text;
    // std::from_chars rejects a leading '+', so it is removed first.
    if (view.starts_with('+')) view.remove_prefix(1);
    double value = 0.0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    // Parsing must consume everything: "1.5" and "1e3" pass, "12 " and "3x" give none.
    if (error != std::errc() || end != view.data() + view.size() || view.empty()) return std::nullopt;
    return value;
}

// 18446744073709551615 is the largest value that passes; one more is out of range. "-1" fails
// because from_chars takes no minus sign for unsigned types, and "+" alone is empty once stripped.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> env_unsigned(const char* name) {
    const std::optional<std::string> text = platform::env_value(name);
    if (!text) return std::nullopt;
    return parse_unsigned_decimal(*text);
}

void raise_thread_priority_if_requested() {
    if (env_var_present("KESTRUM_PRIO")) platform::raise_calling_thread_priority();
}

}  // namespace kestrum
