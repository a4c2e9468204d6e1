#pragma once
// Developer diagnostics of a Precise run, each switched on by environment variables read at
// the moment they are needed: fingerprints of the population buffers after chosen coarse
// steps, statistics dumps of the fields and wlm values with a meta.json, a time-averaged
// table of the finest level's wall cells, and a line with the GPU time of every kernel. None
// of them changes the flow; their files are fixed byte for byte.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "precise/precise_base.hpp"
#include "precise/precise_pass_timing.hpp"

namespace kestrum {

// ---- fingerprints ----------------------------------------------------------------------------

inline constexpr std::size_t kFingerprintBlockBytes = 3584;  // one A/B brick: 64 cells x 14 words

// Fingerprints after every coarse step s with start <= s < end, written into `directory`.
struct PreciseDumpSchedule {
    std::string directory;
    std::uint64_t end = 0;
    std::uint64_t start = 0;
};

// "end,start,directory": the two numbers may carry blanks around them and a leading "+";
// the directory is taken as it stands, further commas included. None for anything else.
std::optional<PreciseDumpSchedule> parse_dump_schedule(std::string_view text);

// The schedule of `KESTRUM_DUMP`; none when it is unset or does not parse.
std::optional<PreciseDumpSchedule> precise_dump_schedule();

// The build's part: creates the schedule's directory with its parents, so that the dumps and
// bricks.txt find it. A failure is ignored (the dumps then write nothing).
void precise_prepare_dump_directory();

// FNV-1a 64 of every consecutive block of `kFingerprintBlockBytes` (the last one shorter).
std::vector<std::uint64_t> fingerprint_blocks(std::span<const std::byte> bytes);

// After coarse step `base.step_counter` when the schedule and `KESTRUM_DUMP_EVERY` ask for it:
// submits the pending work and writes each level's populations A and B as fingerprints to
// "{dir}/s{step}_l{level}_{A|B}.bin". Never fails the run: a buffer or file that fails is
// left out.
void precise_fingerprint_dump(PreciseBase& base);

// ---- statistics dumps ------------------------------------------------------------------------

// One JSON object per level, coarse first: {"dims":[nx,ny,nz],"n":N,"child_box":C}.
std::vector<std::string> precise_meta_json(std::span<const PreciseLevel> levels);

// "s" and the coarse step in seven zero-padded digits.
std::string precise_stat_stem(std::uint64_t step);

// The level's newest field: "Precise base previous field" after an odd number of its own
// steps, else "Precise base field". Its own count, not one derived from the coarse step, so
// that a carried state whose levels stepped differently is read right.
const gpu::Buffer& precise_newest_field(const PreciseLevel& level);

// Once per call of the run loop, after the wall table: while `KESTRUM_STAT` is set and the
// coarse step has reached `KESTRUM_STAT_FROM`, the first and then every
// `KESTRUM_STAT_EVERY`-th such call writes every level's field and wlm buffer and meta.json.
// A directory, read-back or file that fails ends the call with its text.
std::expected<void, std::string> precise_stat_dump(PreciseBase& base);

// ---- the wall-cell table ---------------------------------------------------------------------

inline constexpr std::size_t kWallDiagFloats = 28;  // seven vec4 per wall record

inline constexpr std::string_view kWallDiagHeader =
    "x,y,z,nlinks,ut_x,ut_y,ut_z,ut,uw_x,uw_y,uw_z,utau,F_x,F_y,F_z,inj,u_x,u_y,u_z,rho,n_x,n_y,n_z,n_w,nut,tau,wsum,"
    "kq\n";
inline constexpr std::string_view kWallDiagImemHeader =
    "x,y,z,nlinks,ut_x,ut_y,ut_z,ut,uw_x,uw_y,uw_z,utau,F_x,F_y,F_z,inj,u_x,u_y,u_z,rho,n_x,n_y,n_z,n_w,tw,tau,fr_t,"
    "uw_imem\n";

// Whether call `call` (counted from 0 over the process) of the run loop samples the wall
// record when every `every`-th call does: the every-th, 2·every-th, ... call.
bool precise_wall_diag_samples(std::uint64_t call, std::uint64_t every);

// Takes this call's number from the process-wide call counter and says whether it samples
// (`KESTRUM_WALLDIAG_EVERY`, default 1).
bool precise_take_wall_diag_call();

// Into the open command encoder: each level's wall record into its read-back buffer, where
// the level has one (the finest, when the table was asked for at build).
void precise_record_wall_diag_copies(PreciseBase& base);

// The running sums of the samples since `KESTRUM_WALLDIAG_FROM` was reached.
struct WallDiagAccumulator {
    std::vector<double> sums;
    std::uint64_t samples = 0;
};

// Adds a sample and returns the mean of all samples so far; a sample of another length
// starts the sums again.
std::vector<float> wall_diag_mean(WallDiagAccumulator& accumulator, std::span<const float> sample);

// The table's lines: one per wall-list entry that has a record.
std::size_t wall_diag_lines(std::span<const float> values, std::uint32_t wall_list_length);

// The whole CSV: the header, then one line per wall-list entry. A GPU-voxel window makes the
// wall list longer than the record array; the table then stops at the last record.
std::string wall_diag_csv(std::span<const float> values, std::uint32_t wall_list_length, bool imem);

// Once per call of the run loop, after the copies were submitted: when `KESTRUM_WALLDIAG`
// names a file and this call samples, reads the finest level's record, averages it from
// `KESTRUM_WALLDIAG_FROM` on and rewrites the CSV. A read-back or write that fails ends the
// call with its text.
std::expected<void, std::string> precise_wall_diag_table(PreciseBase& base, bool sample);

// ---- the profile line ------------------------------------------------------------------------

// Whether a call of `steps` coarse steps that ended at `step_counter` crossed a multiple of 256.
bool precise_profile_due(std::uint64_t step_counter, std::uint64_t steps);

// "Precise base kernels per coarse step: ..." from the per-label totals, averaged over the
// coarse steps done (1 when none); `level_updates` is sum over levels of cells * 2^level.
std::string precise_profile_line(std::span<const PreciseTimingTotal> totals, std::uint64_t step_counter,
                                 std::uint64_t level_updates);

// Prints the profile line when pass timing is on and the call crossed a multiple of 256.
void precise_print_profile(const PreciseBase& base, std::uint64_t steps);

}  // namespace kestrum
