#pragma once
// Console diagnostics that cost next to nothing when off: the start-up timeline (seconds
// since a chosen moment), the memory log (bytes in use and the peak of the counting
// allocator, switched on by KESTRUM_RAM_LOG) and the pose trace (milliseconds of the pose
// pipeline, switched on by KESTRUM_POSE_TRACE); and the KESTRUM_PRIO priority switch.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/elapsed.hpp"

namespace kestrum {

std::string startup_step_line(double seconds, std::string_view message);
std::string ram_usage_line(std::string_view message, std::uint64_t bytes_in_use, std::uint64_t peak_bytes);
std::string ram_part_line(std::string_view message, std::uint64_t bytes);
std::string pose_trace_line(double milliseconds, std::string_view message);

// Restarts the timeline at `now` and prints its zero line.
void start_startup_timeline(std::string_view message, MonotonicInstant now = std::chrono::steady_clock::now());
// Prints the seconds since the timeline start; nothing while no timeline runs.
void log_startup_step(std::string_view message, MonotonicInstant now = std::chrono::steady_clock::now());
// A last step, after which steps print nothing until the next start.
void end_startup_timeline(std::string_view message, MonotonicInstant now = std::chrono::steady_clock::now());

// With the memory log on: prints the bytes in use and the peak since the previous line,
// and starts the next peak from the present value.
void log_ram_usage(std::string_view message);
// Prints the line and resets the peak, whatever the switch says.
void print_ram_usage(std::string_view message);
// With the memory log on: prints the size of one cache; the counters are not touched.
void log_ram_part(std::string_view message, std::uint64_t bytes);

bool read_pose_trace_flag();
void pose_trace(std::string_view message);

// Present in the environment, with any value, an empty one included.
bool env_var_present(const char* name);

// The variable's whole text as a decimal number (a leading '+' allowed); none when it is
// unset or does not parse.
std::optional<double> env_number(const char* name);

// The whole text as an unsigned 64-bit decimal (a leading '+' allowed, no sign else);
// none when it is empty, holds anything else or does not fit.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

// The variable read by `parse_unsigned_decimal`; none when it is unset or does not parse.
std::optional<std::uint64_t> env_unsigned(const char* name);

// With KESTRUM_PRIO present (any value), raises the calling thread above normal priority;
// a refusal by the system is ignored.
void raise_thread_priority_if_requested();

}  // namespace kestrum
