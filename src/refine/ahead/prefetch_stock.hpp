#pragma once
// Positions of an animated model built ahead on background threads wait here until the
// geometry build asks for exactly that position. Finished positions stay in memory; when
// physical memory runs short the oldest move to files in a private per-user folder and are
// read back when taken.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared_state.hpp"
#include "core/shared_store.hpp"
#include "geometry/mesh/mesh.hpp"
#include "geometry/voxel/voxel_error.hpp"
#include "refine/levels/refinement_geometry.hpp"

namespace kestrum {

// Most positions the stock holds; the oldest goes first.
inline constexpr std::size_t kPrefetchStockLimit = 256;

struct StockEntry {
    std::vector<LevelKey> level_keys;
    std::optional<std::filesystem::path> file;  // set while the lists live in a file
    std::shared_ptr<const std::vector<LevelLattice>> lattices;
    std::shared_ptr<const std::vector<LevelNormals>> normals;
    std::uint64_t fingerprint = 0;
    std::uint64_t cosine_key = 0;  // bits of the cosine threshold of the normals
    // The band of the moving triangles per level; null when the entry has none.
    std::shared_ptr<const std::vector<std::vector<std::uint8_t>>> bands;
    std::uint64_t animation_key = 0;
    std::uint8_t flag = 0;
    // The file has no room for the lattices' fill modes, so they stay here while the
    // lists are in a file.
    std::vector<std::uint8_t> filed_fill_modes;
};

using PrefetchStock = SharedStore<std::vector<StockEntry>>;

// Puts a finished position into the stock (taking the stock's lock), then moves the
// oldest positions to files while memory is short or the stock is over its limit.
void prefetch_store(StockEntry entry);
// The same for a caller that already holds the stock's lock (from lock_prefetch_stock,
// not poisoned) and passes the stock it guards.
void prefetch_store(std::vector<StockEntry>& locked_stock, StockEntry entry);

// Takes the oldest entry with this fingerprint, these level keys and this cosine key,
// with its lists in memory; none when there is none or its file cannot be read.
std::optional<StockEntry> prefetch_take(std::uint64_t fingerprint, std::span<const LevelKey> level_keys,
                                        std::uint64_t cosine_key);

std::size_t prefetch_stock_len();
bool prefetch_stock_contains(std::uint64_t fingerprint);
PrefetchStock::Guard lock_prefetch_stock();

// The builds ahead in flight, by fingerprint; kept by the threads that build ahead.
void begin_build_ahead(std::uint64_t fingerprint);
void end_build_ahead(std::uint64_t fingerprint);

// False at once when no build of this fingerprint is in flight; otherwise waits until it
// ends or 60 seconds have passed, and answers true.
bool wait_for_build_ahead(std::uint64_t fingerprint);
bool wait_for_build_ahead_at_most(std::uint64_t fingerprint, std::chrono::milliseconds limit);

// FNV-1a over the first and end word of every animation entry.
std::uint64_t animation_entries_key(std::span<const AnimationEntry> entries);
std::uint64_t animation_entries_key();

// Per differing level: "L{i} grid {} placement {} skip {} plinths {}", joined by "; ".
std::string describe_level_key_differences(std::span<const LevelKey> a, std::span<const LevelKey> b);

std::string reason_suffix(std::string_view text);

// Every edge shared by exactly two triangles; false for a mesh without edges.
std::expected<bool, VoxelError> mesh_is_closed(const TriangleMesh& mesh);

// ---- the file of one position ----

// The folder holding this process's files, none before the first file: normally
// <private base>/kestrum-anim-cache/<pid>; when that shared name is a link or a folder
// that is not this user's private one, a fresh private kestrum-anim-cache-XXXXXX beside
// it. A missing base is created with mode 0700.
std::optional<std::filesystem::path> prefetch_stock_folder();

// On the way out of the process, after the threads that build ahead have stopped: empties
// the stock and removes this process's folder with every file in it.
void shut_down_prefetch_stock();

// Writes the lists of the entry as one record; the error text names the failed step.
std::expected<void, std::string> write_stock_file(const std::filesystem::path& path, const StockEntry& entry);

// Reads a record back into the entry's lists; a record that does not fit the file (a
// count larger than the bytes left, a short file) is an error, never a large allocation.
std::expected<void, std::string> read_stock_file(const std::filesystem::path& path, StockEntry& entry);

// Removes, from the cache root, this user's folders of processes that no longer run and
// were last written at least 43,201 seconds ago, and the folder of the current process id.
void clean_prefetch_cache(const std::filesystem::path& root);

}  // namespace kestrum
