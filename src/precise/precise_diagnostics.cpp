/*
 * Turns GPU buffers and kernel timings of a run into files and console lines: block hashes of
 * populations, raw field and wall dumps, a CSV of averaged wall records and a cost summary. The
 * first two submit the pending work and then copy each buffer out in a submission of their own.
 * The wall table instead reads a buffer filled by copies recorded into the run's encoder, so these
 * must be submitted before the table is written. Call counters and the wall sums belong to the
 * process, not to a run, while the step number comes from the run.
 */
#include "precise/precise_diagnostics.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "amr/d3q19_model_amr_gpu_checked.hpp"
#include "core/console_output.hpp"
#include "core/utf8.hpp"
#include "gpu/readback.hpp"
#include "platform/file_write.hpp"
#include "precise/precise_env.hpp"
#include "precise/precise_passes.hpp"

namespace kestrum {
namespace {

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
// Coarse steps between two profile lines.
constexpr std::uint64_t kProfileSteps = 256;
// Entries 6 and 7 of a level's buffer list: populations A and B (A/B) or the first two of
// the four population buffers (base layout).
constexpr std::size_t kFirstPopulationBuffer = 6;

// Shared by every run of the process, never reset.
std::atomic<std::uint64_t> wall_diag_calls{0};
std::atomic<std::uint64_t> stat_calls{0};
// Guards `wall_diag_sums`; the two counters are atomic and need no lock.
std::mutex wall_diag_lock;
WallDiagAccumulator wall_diag_sums;

// An interval switch: default 1, and 0 counts as 1.
std::uint64_t env_interval(std::string_view name) { return std::max<std::uint64_t>(env_u64(name).value_or(1), 1); }

// The xor comes before the multiplication, which wraps modulo 2^64; swapping the two gives other
// hashes. Empty input returns the offset basis.
std::uint64_t fnv1a64(std::span<const std::byte> bytes) {
    std::uint64_t hash = kFnvOffsetBasis;
    for (const std::byte b : bytes) {
        hash ^= std::to_integer<std::uint64_t>(b);
        hash *= kFnvPrime;
    }
    return hash;
}

// The whole buffer through a fresh read-back buffer of its own, in a submission of its own.
std::expected<std::vector<std::byte>, std::string> read_whole(PreciseBase& base, const gpu::Buffer& source,
                                                              std::string_view label) {
    using namespace gpu::BufferUsage;
    // The copy does not include commands still waiting in the run's own encoder, so a caller that
    // wants the current state calls `precise_submit` first.
    const gpu::Buffer read = base.device.create_buffer({std::string(label), source.size(), MAP_READ | COPY_DST});
    gpu::CommandEncoder encoder = base.device.create_command_encoder();
    encoder.copy_buffer_to_buffer(source, 0, read, 0, source.size());
    base.queue.submit(encoder.finish());
    auto bytes = gpu::read_buffer_blocking(base.device, {read, 0, read.size()});
    if (!bytes) return std::unexpected(gpu::message(bytes.error()));
    return std::move(*bytes);
}

// A view, not a copy: the bytes must outlive the span.
std::span<const std::uint8_t> as_u8(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Only the error code decides: `create_directories` returns false for a directory that already
// exists, which is no failure here.
std::expected<void, std::string> make_directory_with_parents(const std::filesystem::path& directory) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) return std::unexpected(error.message());
    return {};
}

std::string dims_text(const GridDims& dims) { return fmt::format("[{},{},{}]", dims.nx, dims.ny, dims.nz); }

std::string corner_text(const std::array<std::int32_t, 3>& c) { return fmt::format("[{},{},{}]", c[0], c[1], c[2]); }

std::string meta_json_text(std::span<const PreciseLevel> levels) {
    std::string text = "{\"levels\":[";
    const std::vector<std::string> objects = precise_meta_json(levels);
    for (std::size_t k = 0; k < objects.size(); ++k) {
        if (k > 0) text += ',';
        text += objects[k];
    }
    return text + "]}";
}

// Writes the buffer's bytes unchanged, without a header; the first failure, of the read-back or of
// the file, is returned as text.
std::expected<void, std::string> dump_level_buffer(PreciseBase& base, const gpu::Buffer& buffer,
                                                   std::string_view label, const std::filesystem::path& path) {
    const auto bytes = read_whole(base, buffer, label);
    if (!bytes) return std::unexpected(bytes.error());
    return platform::write_whole_file(path, as_u8(*bytes));
}

// Copies instead of casting the pointer, since the bytes are not float objects; trailing bytes
// that do not fill a float are dropped.
std::vector<float> floats_of(std::span<const std::byte> bytes) {
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// The sample as read before the averaging start, the running mean from it on.
std::vector<float> values_to_print(std::vector<float> sample, std::uint64_t step) {
    // With the variable unset the start is step 0, so the first sample already enters the mean.
    // Samples before the start are printed but never added to the sums.
    if (step < env_u64("KESTRUM_WALLDIAG_FROM").value_or(0)) return sample;
    const std::lock_guard lock(wall_diag_lock);
    return wall_diag_mean(wall_diag_sums, sample);
}

}  // namespace

// ---- fingerprints ----------------------------------------------------------------------------

std::optional<PreciseDumpSchedule> parse_dump_schedule(std::string_view text) {
    // Only the first two commas split the text, and the end comes before the start:
    // "100,20,out/a,b" gives end 100, start 20 and directory "out/a,b", which covers steps 20 to
    // 99.
    const std::size_t first = text.find(',');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = text.find(',', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const auto end = read_u64(trim_unicode_space(text.substr(0, first)));
    const auto start = read_u64(trim_unicode_space(text.substr(first + 1, second - first - 1)));
    if (!end || !start) return std::nullopt;
    return PreciseDumpSchedule{std::string(text.substr(second + 1)), *end, *start};
}

std::optional<PreciseDumpSchedule> precise_dump_schedule() {
    const auto value = precise_env("KESTRUM_DUMP");
    return value ? parse_dump_schedule(*value) : std::nullopt;
}

void precise_prepare_dump_directory() {
    if (const auto schedule = precise_dump_schedule()) (void)make_directory_with_parents(schedule->directory);
}

std::vector<std::uint64_t> fingerprint_blocks(std::span<const std::byte> bytes) {
    std::vector<std::uint64_t> hashes;
    // Rounds the block count up: 3585 bytes give (3585 + 3583) / 3584 = 2 blocks, the second one
    // byte long. Empty input gives no hashes.
    hashes.reserve((bytes.size() + kFingerprintBlockBytes - 1) / kFingerprintBlockBytes);
    for (std::size_t at = 0; at < bytes.size(); at += kFingerprintBlockBytes) {
        hashes.push_back(fnv1a64(bytes.subspan(at, std::min(kFingerprintBlockBytes, bytes.size() - at))));
    }
    return hashes;
}

void precise_fingerprint_dump(PreciseBase& base) {
    const auto schedule = precise_dump_schedule();
    const std::uint64_t s = base.step_counter;
    if (!schedule || s < schedule->start || s >= schedule->end) return;
    // Counts from step 0, not from the schedule's start: with start 10 and an interval of 4, the
    // first dump comes after step 12.
    if (s % env_interval("KESTRUM_DUMP_EVERY") != 0) return;
    // Without this, the read-backs below would miss the commands still waiting in the encoder.
    precise_submit(base);
    for (std::size_t l = 0; l < base.levels.size(); ++l) {
        const std::vector<gpu::Buffer>& buffers = base.levels[l].buffers;
        // A level with a shorter buffer list gets fewer files instead of an access past its end.
        for (std::size_t half = 0; half < 2 && kFirstPopulationBuffer + half < buffers.size(); ++half) {
            const auto bytes = read_whole(base, buffers[kFirstPopulationBuffer + half], "dump");
            if (!bytes) continue;
            // The files are little-endian, as this machine's words are.
            const std::vector<std::uint64_t> hashes = fingerprint_blocks(*bytes);
            // The letter follows the buffer's place in the level's list, entry 6 or 7, and does
            // not tell which of the two is newer.
            const auto path = fmt::format("{}/s{}_l{}_{}.bin", schedule->directory, s, l, half == 0 ? 'A' : 'B');
            (void)platform::write_whole_file(path, as_u8(std::as_bytes(std::span(hashes))));
        }
    }
}

// ---- statistics dumps ------------------------------------------------------------------------

std::vector<std::string> precise_meta_json(std::span<const PreciseLevel> levels) {
    std::vector<std::string> objects;
    for (const PreciseLevel& level : levels) {
        const std::string child = level.child_box ? fmt::format("[{},{}]", corner_text(level.child_box->lo),
                                                                corner_text(level.child_box->hi))
                                                  : "null";
        // The doubled braces are fmt's escape for literal ones. `n` is the level's own cell count,
        // not the product of `dims`.
        objects.push_back(fmt::format("{{\"dims\":{},\"n\":{},\"child_box\":{}}}", dims_text(level.dims),
                                      level.cell_count, child));
    }
    return objects;
}

// Step 1234 gives "s0001234". The width is a minimum, so a longer number is kept whole.
std::string precise_stat_stem(std::uint64_t step) { return fmt::format("s{:07}", step); }

// Returns a reference into the level, so the level must outlive its use.
const gpu::Buffer& precise_newest_field(const PreciseLevel& level) {
    return level.step_count % 2 == 1 ? level.previous_field : level.field;
}

std::expected<void, std::string> precise_stat_dump(PreciseBase& base) {
    const auto directory_text = precise_env("KESTRUM_STAT");
    if (!directory_text) return {};
    const std::uint64_t s = base.step_counter;
    // Tested before the counter is touched: calls below the starting step do not use up a number,
    // so the first call past it can dump.
    if (s < env_u64("KESTRUM_STAT_FROM").value_or(0)) return {};
    const std::uint64_t every = env_interval("KESTRUM_STAT_EVERY");
    // `fetch_add` returns the old value, so with an interval of 3 the calls numbered 0, 3 and 6
    // dump. The numbering runs on across the runs of the process.
    if (stat_calls.fetch_add(1) % every != 0) return {};
    const std::string stem = precise_stat_stem(s);
    const std::filesystem::path directory(*directory_text);
    // Both loops below read through separate submissions, so the pending steps must go to the
    // queue first.
    precise_submit(base);
    if (auto made = make_directory_with_parents(directory); !made) return made;
    // All fields are written first, then all wlm buffers. An error returns at once and leaves the
    // files already written in place.
    for (std::size_t l = 0; l < base.levels.size(); ++l) {
        const auto path = directory / fmt::format("{}_l{}.bin", stem, l);
        if (auto done = dump_level_buffer(base, precise_newest_field(base.levels[l]), "dump field", path); !done) {
            return done;
        }
    }
    for (std::size_t l = 0; l < base.levels.size(); ++l) {
        const auto path = directory / fmt::format("{}_w{}.bin", stem, l);
        if (auto done = dump_level_buffer(base, base.levels[l].wlm, "stat wlm", path); !done) return done;
    }
    // Written last, after every buffer file has succeeded. Its name carries no step, so each dump
    // writes the same file again.
    const std::string meta = meta_json_text(base.levels);
    if (auto done = platform::write_whole_file(directory / "meta.json", platform::text_bytes(meta)); !done) {
        return done;
    }
    print_text(fmt::format("stat dump {} -> {}\n", stem, *directory_text));
    return {};
}

// ---- the wall-cell table ---------------------------------------------------------------------

bool precise_wall_diag_samples(std::uint64_t call, std::uint64_t every) { return call % every == every - 1; }

// Each call advances the shared counter, so the run loop must ask once per call and pass the
// answer on. With an interval of 4, calls 3, 7 and 11 sample: the last of each group, unlike the
// statistics dump, which takes the first.
bool precise_take_wall_diag_call() {
    const std::uint64_t every = env_interval("KESTRUM_WALLDIAG_EVERY");
    return precise_wall_diag_samples(wall_diag_calls.fetch_add(1), every);
}

// Only records the copies, opening an encoder if none is open. The read-back buffers hold the new
// values once that encoder has been submitted and has run.
void precise_record_wall_diag_copies(PreciseBase& base) {
    if (!base.encoder) base.encoder = base.device.create_command_encoder();
    for (const PreciseLevel& level : base.levels) {
        if (!level.wall_diag_read) continue;
        base.encoder->copy_buffer_to_buffer(level.wall_diag, 0, *level.wall_diag_read, 0, level.wall_diag.size());
    }
}

std::vector<float> wall_diag_mean(WallDiagAccumulator& accumulator, std::span<const float> sample) {
    // A fresh accumulator has no sums, so the first sample also comes through here. The sample
    // that causes a restart is itself counted as the first of the new series.
    if (accumulator.sums.size() != sample.size()) accumulator = {std::vector<double>(sample.size(), 0.0), 0};
    // Summed in double, so that small contributions are not lost in a long float sum; only the
    // finished mean is narrowed.
    for (std::size_t k = 0; k < sample.size(); ++k) accumulator.sums[k] += double{sample[k]};
    ++accumulator.samples;
    std::vector<float> mean(sample.size());
    const auto count = static_cast<double>(accumulator.samples);
    for (std::size_t k = 0; k < mean.size(); ++k) mean[k] = static_cast<float>(accumulator.sums[k] / count);
    return mean;
}

// The division drops an incomplete record: 280 floats hold 10 records, so a wall list of 12 gives
// 10 lines and a list of 7 gives 7.
std::size_t wall_diag_lines(std::span<const float> values, std::uint32_t wall_list_length) {
    return std::min<std::size_t>(wall_list_length, values.size() / kWallDiagFloats);
}

std::string wall_diag_csv(std::span<const float> values, std::uint32_t wall_list_length, bool imem) {
    // The switch picks the column names only; the values below are written in the same order
    // either way.
    std::string text(imem ? kWallDiagImemHeader : kWallDiagHeader);
    const std::size_t records = wall_diag_lines(values, wall_list_length);
    for (std::size_t k = 0; k < records; ++k) {
        for (std::size_t i = 0; i < kWallDiagFloats; ++i) {
            if (i > 0) text += ',';
            text += shortest_f32_text(values[k * kWallDiagFloats + i]);
        }
        text += '\n';
    }
    return text;
}

std::expected<void, std::string> precise_wall_diag_table(PreciseBase& base, bool sample) {
    const auto path = precise_env("KESTRUM_WALLDIAG");
    // An unset or empty path, a run without levels and a call that does not sample all end here as
    // success, before any GPU read.
    if (!path || path->empty() || base.levels.empty() || !sample) return {};
    const PreciseLevel& finest = base.levels.back();
    if (!finest.wall_diag_read) return {};
    // Holds what the last submitted copy put there; nothing is submitted here.
    const gpu::Buffer& read = *finest.wall_diag_read;
    const auto bytes = gpu::read_buffer_blocking(base.device, {read, 0, read.size()});
    if (!bytes) return std::unexpected(gpu::message(bytes.error()));
    const std::vector<float> values = values_to_print(floats_of(*bytes), base.step_counter);
    const std::string text = wall_diag_csv(values, finest.wall_list_length, switch_one("KESTRUM_WALLDIAG_IMEM"));
    // The file is written whole at every sample, so from the averaging start on it holds the mean
    // of all samples so far, not a series.
    if (auto written = platform::write_whole_file(*path, platform::text_bytes(text)); !written) return written;
    const std::size_t lines = wall_diag_lines(values, finest.wall_list_length);
    print_text(fmt::format("wall diag: {} wall cells -> {} (dims [{}, {}, {}])\n", lines, *path, finest.dims.nx,
                           finest.dims.ny, finest.dims.nz));
    return {};
}

// ---- the profile line ------------------------------------------------------------------------

bool precise_profile_due(std::uint64_t step_counter, std::uint64_t steps) {
    // The remainder is the number of steps since the last multiple of 256, so a smaller remainder
    // than `steps` means that this call passed it. Ending at 260 after 10 steps gives 4 < 10,
    // which is due; ending at 255 after 10 gives 255, which is not.
    return std::max<std::uint64_t>(step_counter, 1) % kProfileSteps < steps;
}

std::string precise_profile_line(std::span<const PreciseTimingTotal> totals, std::uint64_t step_counter,
                                 std::uint64_t level_updates) {
    const auto m = static_cast<double>(std::max<std::uint64_t>(step_counter, 1));
    std::vector<PreciseTimingTotal> sorted(totals.begin(), totals.end());
    // Works on a copy, most expensive label first; the stable sort keeps labels with equal times
    // in their given order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const PreciseTimingTotal& a, const PreciseTimingTotal& b) {
        return a.milliseconds > b.milliseconds;
    });
    double total = 0.0;
    for (const PreciseTimingTotal& entry : sorted) {
        // The force reduction runs once per call, not per step: it would blur the step's cost.
        if (entry.label != "reduceB" && entry.label != "REDUCE2") total += entry.milliseconds;
    }
    const double per_step = total / m;
    // Updates per millisecond divided by 1000 are millions per second: 8,000,000 updates in 4 ms
    // give 8,000,000 / 4000 = 2000 MLUPS.
    const double mlups = static_cast<double>(level_updates) / (per_step * 1000.0);
    std::string line =
        fmt::format("Precise base kernels per coarse step: total {:.3f} ms ({:.0f} MLUPS);", per_step, mlups);
    // Lists every label, including the two reductions left out of the total, so the entries can
    // add up to more than it. The count is also per coarse step: 512 passes over 256 steps give 2.
    for (const PreciseTimingTotal& entry : sorted) {
        line += fmt::format(" {} {:.3f} ({}x);", entry.label, entry.milliseconds / m,
                            std::round(static_cast<double>(entry.count) / m));
    }
    return line;
}

void precise_print_profile(const PreciseBase& base, std::uint64_t steps) {
    if (!base.timing || !precise_profile_due(base.step_counter, steps)) return;
    std::uint64_t updates = 0;
    // Level l counts 2^l times per coarse step: 1000 cells each on levels 0 and 2 give 1000 + 4000
    // = 5000. Widening before the shift forms the product in 64 bits.
    for (std::size_t l = 0; l < base.levels.size(); ++l) updates += std::uint64_t{base.levels[l].cell_count} << l;
    print_text(fmt::format("{}\n", precise_profile_line(base.timing->totals, base.step_counter, updates)));
}

}  // namespace kestrum
