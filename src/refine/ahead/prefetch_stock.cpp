/*
 * Keeps geometry built ahead for an animation in a process-wide stock, oldest first, and hands
 * each entry out once to a request with the same fingerprint, level keys and cosine key. Storing
 * clears a stock of another animation, trims it to its limit and then moves the oldest entries to
 * files while memory is short. Taking removes the entry under the lock and reads its file back
 * after the lock is released. Builders announce their fingerprints, so that a consumer can wait
 * for a build in flight. Stock, folder state and in-flight list each have their own lock.
 */
#include "refine/ahead/prefetch_stock.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/counting_allocator.hpp"
#include "core/diagnostic_logs.hpp"
#include "core/elapsed.hpp"
#include "geometry/mesh/edge_analysis.hpp"
#include "platform/private_files.hpp"
#include "platform/process_id.hpp"
#include "refine/ahead/mesh_content_hash.hpp"
#include "platform/environment.hpp"

namespace kestrum {

namespace {

// The record is written as the host's raw words, which must be little-endian.
static_assert(std::endian::native == std::endian::little);

// Written in place of the band count to tell an entry without bands from one with an empty list,
// whose count is 0. The reader tests for it before its size check, which would refuse it as too
// large.
constexpr std::uint64_t kNoBands = ~std::uint64_t{0};
constexpr std::size_t kFileBufferBytes = 8192;
constexpr double kStaleFolderSeconds = 43201.0;

PrefetchStock& prefetch_stock() {
    static PrefetchStock stock;
    return stock;
}

// Keeps file names apart within the process when two entries share a fingerprint.
std::atomic<std::uint64_t> file_sequence{0};

// ---- settings ----

std::uint64_t saturating_u64(double value) {
    // Converting a double outside the integer's range is undefined, so NaN, negative and too large
    // values are answered before the cast. The literal below rounds to 2^64 as a double, the first
    // value that no longer fits.
    if (std::isnan(value) || value <= 0.0) return 0;
    if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

std::optional<std::uint64_t> memory_limit_bytes() {
    auto gb = env_number("KESTRUM_PREFETCH_STORE_GB");
    if (!gb) return std::nullopt;
    // Decimal gigabytes: 1.5 gives 1,500,000,000 bytes. Zero or a negative number gives a limit of
    // 0, which is not the same as no limit: then any entry that takes memory is over it.
    return saturating_u64(*gb * 1e9);
}

double ram_fraction() {
    const double fraction = env_number("KESTRUM_PREFETCH_RAM_FRACTION").value_or(0.85);
    // std::clamp would pass a NaN through, because every comparison with it is false.
    if (std::isnan(fraction)) return 0.05;
    return std::clamp(fraction, 0.05, 0.98);
}

std::uint64_t free_memory_floor(std::uint64_t total_bytes) {
    const double count = env_number("KESTRUM_PREFETCH").value_or(4.0);
    const double size_gb = env_number("KESTRUM_PREFETCH_GB").value_or(2.5);
    const std::uint64_t share = saturating_u64(static_cast<double>(total_bytes) * (1.0 - ram_fraction()));
    const std::uint64_t ahead = saturating_u64((count * size_gb + 2.0) * 1e9);
    // The larger reserve wins. With the defaults and 64 GB of memory the share is 64 * 0.15 = 9.6
    // GB and the other amount 4 * 2.5 + 2 = 12 GB, so 12 GB have to stay free; above 80 GB the
    // share is the larger one.
    return std::max(share, ahead);
}

// ---- memory held by the stock ----

std::uint64_t entry_memory_bytes(const StockEntry& entry) {
    // A filed entry counts as nothing. For the others the capacity is counted and not the size,
    // since spare room in a vector is allocated too.
    if (entry.file) return 0;
    std::uint64_t bytes = 0;
    if (entry.lattices) {
        for (const auto& lattice : *entry.lattices) bytes += 4 * (lattice.mask.capacity() + lattice.links.capacity());
    }
    if (entry.normals) {
        for (const auto& normals : *entry.normals) bytes += 4 * normals.values.capacity();
    }
    if (entry.bands) {
        for (const auto& band : *entry.bands) bytes += band.capacity();
    }
    return bytes;
}

std::uint64_t stock_memory_bytes(const std::vector<StockEntry>& stock) {
    std::uint64_t bytes = 0;
    for (const auto& entry : stock) bytes += entry_memory_bytes(entry);
    return bytes;
}

void delete_entry_file(const StockEntry& entry) {
    if (entry.file) ::unlink(entry.file->c_str());
}

std::size_t files_in_stock(const std::vector<StockEntry>& stock) {
    return static_cast<std::size_t>(std::count_if(stock.begin(), stock.end(), [](const auto& e) { return e.file.has_value(); }));
}

// ---- buffered file access ----

class FileWriter {
public:
    // Takes over the descriptor and closes it in the destructor, so the caller must not close it.
    // The destructor does not flush: bytes still buffered are lost unless flush() is called at the
    // end.
    explicit FileWriter(int fd) : fd_(fd) { buffer_.reserve(kFileBufferBytes); }
    ~FileWriter() { ::close(fd_); }
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    void bytes(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        while (size > 0 && ok_) {
            // Fills the buffer up to its reserved size and no further. With 8000 bytes buffered, a
            // call for 1000 adds 192, flushes, and then buffers the other 808.
            const std::size_t part = std::min(size, kFileBufferBytes - buffer_.size());
            buffer_.insert(buffer_.end(), p, p + part);
            p += part;
            size -= part;
            if (buffer_.size() == kFileBufferBytes) flush();
        }
    }
    void word(std::uint64_t value) { bytes(&value, sizeof value); }  // little-endian host
    template <class T>
    void counted(const std::vector<T>& items) {
        // Counts items, not bytes. The items go out as raw memory, so T must be trivially
        // copyable; an empty vector writes only its zero count.
        word(items.size());
        bytes(items.data(), items.size() * sizeof(T));
    }
    bool flush() {
        std::size_t done = 0;
        while (ok_ && done < buffer_.size()) {
            const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
            // A signal interrupted the call before any byte was written, so the same write is
            // tried again.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok_ = false;
                error_ = std::strerror(errno);
            } else {
                // write may accept fewer bytes than offered; the loop carries on behind the
                // accepted part.
                done += static_cast<std::size_t>(n);
            }
        }
        // The buffer is emptied after a failure too. ok_ then stays false, later calls write
        // nothing, and the final flush still reports the failure.
        buffer_.clear();
        return ok_;
    }
    const std::string& error() const { return error_; }

private:
    int fd_;
    std::vector<std::uint8_t> buffer_;
    bool ok_ = true;
    std::string error_;
};

class FileReader {
public:
    explicit FileReader(int fd) : fd_(fd) {
        struct stat st {};
        // The size at opening bounds all later reads. If fstat fails, left_ stays 0 and every read
        // of one byte or more is refused.
        if (::fstat(fd_, &st) == 0 && st.st_size >= 0) left_ = static_cast<std::uint64_t>(st.st_size);
    }
    ~FileReader() { ::close(fd_); }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    bool bytes(void* out, std::size_t size) {
        // Refuses before copying anything. A failed refill further down can still leave the output
        // partly filled, so callers must discard it on false.
        if (size > left_) return false;
        auto* p = static_cast<std::uint8_t*>(out);
        while (size > 0) {
            // Refills only once the buffered bytes are used up, because refill writes over the
            // buffer from its start.
            if (start_ == end_ && !refill()) return false;
            const std::size_t part = std::min(size, end_ - start_);
            std::memcpy(p, buffer_ + start_, part);
            start_ += part;
            p += part;
            size -= part;
            left_ -= part;
        }
        return true;
    }
    std::optional<std::uint64_t> word() {
        std::uint64_t value = 0;
        if (!bytes(&value, sizeof value)) return std::nullopt;
        return value;
    }
    // A count whose items could not all be in the rest of the file is a damaged record.
    template <class T>
    bool counted(std::vector<T>& items) {
        auto count = word();
        // Dividing the remaining bytes avoids an overflow: a damaged count of 2^62 with 4-byte
        // items would multiply to 0 and seem to fit. The test must also precede resize, which
        // would otherwise try to allocate for the damaged count.
        if (!count || *count > left_ / sizeof(T)) return false;
        items.resize(*count);
        return bytes(items.data(), items.size() * sizeof(T));
    }
    std::uint64_t left() const { return left_; }

private:
    bool refill() {
        for (;;) {
            const ssize_t n = ::read(fd_, buffer_, kFileBufferBytes);
            if (n < 0 && errno == EINTR) continue;
            // End of file is a failure here: refill is called only while left_ still promises
            // bytes, so the file has become shorter since it was opened.
            if (n <= 0) return false;
            start_ = 0;
            end_ = static_cast<std::size_t>(n);
            return true;
        }
    }
    int fd_;
    std::uint8_t buffer_[kFileBufferBytes];
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::uint64_t left_ = 0;
};

// The order of the fields is the file format, and read_lattices must follow it exactly. The fill
// mode is not written; move_to_file keeps it in the entry.
void write_lattices(FileWriter& out, const std::vector<LevelLattice>& lattices) {
    out.word(lattices.size());
    for (const auto& lattice : lattices) {
        out.counted(lattice.mask);
        out.counted(lattice.links);
        out.word(lattice.boundary_count);
        out.word(lattice.solid_count);
        out.word(lattice.missed_link_count);
    }
}

void write_normals(FileWriter& out, const std::vector<LevelNormals>& normals) {
    out.word(normals.size());
    for (const auto& level : normals) {
        out.counted(level.values);
        out.word(level.stride);
    }
}

void write_bands(FileWriter& out, const std::vector<std::vector<std::uint8_t>>* bands) {
    if (bands == nullptr) {
        out.word(kNoBands);
        return;
    }
    out.word(bands->size());
    for (const auto& band : *bands) out.counted(band);
}

// Every record takes at least its fixed words, so a record count is checked against them.
constexpr std::uint64_t kLatticeFixedBytes = 5 * 8;
// Even an empty level has its value count and its stride, two words of 8 bytes.
constexpr std::uint64_t kNormalsFixedBytes = 2 * 8;

std::optional<std::vector<LevelLattice>> read_lattices(FileReader& in, std::span<const std::uint8_t> fill_modes) {
    auto count = in.word();
    // Tested before the vector is made, so that a damaged count cannot ask for a huge allocation:
    // 400 bytes left allow 400 / 40 = 10 lattices at most.
    if (!count || *count > in.left() / kLatticeFixedBytes) return std::nullopt;
    std::vector<LevelLattice> lattices(*count);
    for (std::size_t i = 0; i < lattices.size(); ++i) {
        LevelLattice& lattice = lattices[i];
        if (!in.counted(lattice.mask) || !in.counted(lattice.links)) return std::nullopt;
        auto boundary = in.word();
        auto solid = in.word();
        auto missed = in.word();
        // The file holds the boundary count as 64 bits, the lattice as 32; a larger value would
        // lose its upper bits in the cast below.
        if (!boundary || !solid || !missed || *boundary > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        lattice.boundary_count = static_cast<std::uint32_t>(*boundary);
        lattice.solid_count = *solid;
        lattice.missed_link_count = *missed;
        // Taken by position from the modes kept in the entry, as the file has none; a lattice
        // beyond the end of that list gets 0.
        lattice.fill_mode = i < fill_modes.size() ? fill_modes[i] : 0;
    }
    return lattices;
}

std::optional<std::vector<LevelNormals>> read_normals(FileReader& in) {
    auto count = in.word();
    if (!count || *count > in.left() / kNormalsFixedBytes) return std::nullopt;
    std::vector<LevelNormals> normals(*count);
    for (auto& level : normals) {
        if (!in.counted(level.values)) return std::nullopt;
        auto stride = in.word();
        if (!stride) return std::nullopt;
        level.stride = *stride;
    }
    return normals;
}

// Outer null: damaged; inner null: the entry has no bands.
std::optional<std::shared_ptr<const std::vector<std::vector<std::uint8_t>>>> read_bands(FileReader& in) {
    auto count = in.word();
    if (!count) return std::nullopt;
    if (*count == kNoBands) return std::shared_ptr<const std::vector<std::vector<std::uint8_t>>>{};
    // Each band begins with its own count word of 8 bytes, even when it is empty.
    if (*count > in.left() / 8) return std::nullopt;
    auto bands = std::make_shared<std::vector<std::vector<std::uint8_t>>>(*count);
    for (auto& band : *bands) {
        if (!in.counted(band)) return std::nullopt;
    }
    return bands;
}

// ---- moving positions to files ----

std::string process_folder_name() { return std::to_string(platform::current_process_id()); }

// The folder this process writes its positions to, chosen at the first write and kept
// until the shut-down removes it.
struct StockFolder {
    // Held while the folder is chosen, created, looked up or removed, so that two threads cannot
    // each set up their own.
    std::mutex mutex;
    std::filesystem::path base;  // the private base the folder was chosen under
    std::optional<std::filesystem::path> folder;
    // Remembers the root already cleaned, so that it is not walked again at every write.
    std::optional<std::filesystem::path> cleaned_root;
};

StockFolder& stock_folder() {
    static StockFolder state;
    return state;
}

// <base>/kestrum-anim-cache/<pid>, after the first clean-up of the shared root.
std::expected<std::filesystem::path, std::string> shared_process_folder(StockFolder& state,
                                                                        const std::filesystem::path& base) {
    const std::filesystem::path root = base / "kestrum-anim-cache";
    if (auto made = platform::ensure_private_folder(root); !made) return std::unexpected(made.error());
    if (state.cleaned_root != root) {
        // Must run before the process folder is made below: the clean-up also removes a folder
        // named after this process's own id, and would take freshly written positions with it.
        clean_prefetch_cache(root);
        state.cleaned_root = root;
    }
    const std::filesystem::path folder = root / process_folder_name();
    if (auto made = platform::ensure_private_folder(folder); !made) return std::unexpected(made.error());
    return folder;
}

std::expected<std::filesystem::path, std::string> prepare_process_folder() {
    StockFolder& state = stock_folder();
    std::lock_guard lock(state.mutex);
    const std::filesystem::path base = platform::private_base_folder();
    // The choice is tested again at every write, because the base can change or the folder
    // disappear while the process runs. If either test fails, a folder is chosen anew.
    if (state.folder && state.base == base && platform::ensure_private_folder(*state.folder)) return *state.folder;
    if (auto made = platform::create_missing_folders(base); !made) return std::unexpected(made.error());
    auto folder = shared_process_folder(state, base);
    if (!folder) {
        // The shared name is a link or somebody else's folder (anyone may create it first in
        // a shared temporary folder): a fresh folder of our own keeps the positions.
        folder = platform::create_unique_folder(base, "kestrum-anim-cache-");
        if (!folder) return std::unexpected(folder.error());
    }
    state.base = base;
    state.folder = *folder;
    return *folder;
}

std::expected<std::filesystem::path, std::string> write_entry_to_file(const StockEntry& entry) {
    auto folder = prepare_process_folder();
    if (!folder) return std::unexpected(folder.error());
    const std::uint64_t sequence = file_sequence.fetch_add(1);
    // Fingerprint 0x2a with sequence 3 gives 000000000000002a-3.bin.
    const std::filesystem::path path = *folder / fmt::format("{:016x}-{}.bin", entry.fingerprint, sequence);
    if (auto written = write_stock_file(path, entry); !written) return std::unexpected(written.error());
    return path;
}

std::vector<std::uint8_t> fill_modes_of(const StockEntry& entry) {
    std::vector<std::uint8_t> modes;
    if (entry.lattices) {
        for (const auto& lattice : *entry.lattices) modes.push_back(lattice.fill_mode);
    }
    return modes;
}

// The oldest entry still in memory with at least one lattice record.
std::optional<std::size_t> oldest_movable(const std::vector<StockEntry>& stock) {
    for (std::size_t i = 0; i < stock.size(); ++i) {
        // Passing over filed entries and those without lattices lets relieve_memory end once
        // nothing movable is left, even if memory is still short.
        if (!stock[i].file && stock[i].lattices && !stock[i].lattices->empty()) return i;
    }
    return std::nullopt;
}

void move_to_file(std::vector<StockEntry>& stock, std::size_t index) {
    StockEntry& entry = stock[index];
    auto path = write_entry_to_file(entry);
    if (!path) {
        fmt::print("Animation geometry: could not write a position to the temporary folder ({}); dropped\n",
                   path.error());
        // An entry that cannot be written is dropped. It leaves the stock either way, so
        // relieve_memory does not try the same entry for ever.
        stock.erase(stock.begin() + static_cast<std::ptrdiff_t>(index));
        return;
    }
    // Has to be read before the lattices are replaced below, since the file does not contain the
    // modes.
    entry.filed_fill_modes = fill_modes_of(entry);
    entry.file = std::move(*path);
    // Empty lists take the place of the data; the memory itself is freed once no other shared_ptr
    // holds it.
    entry.lattices = std::make_shared<const std::vector<LevelLattice>>();
    entry.normals = std::make_shared<const std::vector<LevelNormals>>();
    entry.bands = nullptr;
    pose_trace(fmt::format("stock position to disk ({} in store, {} on disk)", stock.size(), files_in_stock(stock)));
}

// True when the memory rule asks for one more position to go to a file.
bool memory_short(const std::vector<StockEntry>& stock) {
    const auto limit = memory_limit_bytes();
    const bool over_limit = limit && stock_memory_bytes(stock) > *limit;
    const auto memory = platform::physical_memory_status();
    // Without a reading of physical memory only the configured limit counts, and without that
    // limit either, nothing is moved.
    if (!memory) return over_limit;
    return memory->available_bytes < free_memory_floor(memory->total_bytes) || over_limit;
}

void relieve_memory(std::vector<StockEntry>& stock) {
    // Measures again after each move, so only as many entries go to files as the rule asks for.
    while (memory_short(stock)) {
        const auto index = oldest_movable(stock);
        if (!index) return;
        move_to_file(stock, *index);
    }
}

void drop_entries(std::vector<StockEntry>& stock, std::size_t count) {
    // The files go first, because the path is known only from the entry erased afterwards. The
    // count must not exceed the stock's size.
    for (std::size_t i = 0; i < count; ++i) delete_entry_file(stock[i]);
    stock.erase(stock.begin(), stock.begin() + static_cast<std::ptrdiff_t>(count));
}

bool same_level_keys(std::span<const LevelKey> a, std::span<const LevelKey> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (level_keys_differ(a[i], b[i])) return false;
    }
    return true;
}

bool read_back(StockEntry& entry) {
    const auto start = std::chrono::steady_clock::now();
    // A copy, because the path is still needed for the unlink, which happens whether or not the
    // reading succeeds: a filed entry can be read back only once.
    const std::filesystem::path path = *entry.file;
    auto read = read_stock_file(path, entry);
    ::unlink(path.c_str());
    if (!read) return false;
    entry.file.reset();
    // Cleared only now, since read_stock_file takes the fill modes from this list.
    entry.filed_fill_modes.clear();
    pose_trace(fmt::format("stock read back from disk in {:.0f} ms",
                           seconds_since(start, std::chrono::steady_clock::now()) * 1000.0));
    return true;
}

// ---- builds in flight ----

struct InFlight {
    std::mutex mutex;
    std::condition_variable changed;
    // Holds a fingerprint once for each build begun and not yet ended, so it can contain the same
    // one twice.
    std::vector<std::uint64_t> fingerprints;
};

InFlight& in_flight() {
    static InFlight list;
    return list;
}

bool is_in_flight(const std::vector<std::uint64_t>& list, std::uint64_t fingerprint) {
    return std::find(list.begin(), list.end(), fingerprint) != list.end();
}

}  // namespace

void prefetch_store(StockEntry entry) {
    auto guard = prefetch_stock().lock();
    // With a poisoned stock the entry is discarded and the caller is not told.
    if (guard.poisoned()) return;
    prefetch_store(guard.value(), std::move(entry));
}

void prefetch_store(std::vector<StockEntry>& stock, StockEntry entry) {
    const bool other_animation = std::any_of(stock.begin(), stock.end(), [&](const StockEntry& stored) {
        return stored.animation_key != entry.animation_key;
    });
    // A single entry with another animation key empties the whole stock, so all entries in it
    // share one key.
    if (other_animation) drop_entries(stock, stock.size());
    stock.push_back(std::move(entry));
    if (stock.size() > kPrefetchStockLimit) drop_entries(stock, stock.size() - kPrefetchStockLimit);
    // Comes last, so that no file is written for an entry that the steps above would drop.
    relieve_memory(stock);
}

std::optional<StockEntry> prefetch_take(std::uint64_t fingerprint, std::span<const LevelKey> level_keys,
                                        std::uint64_t cosine_key) {
    std::optional<StockEntry> taken;
    {
        // The lock covers only the search and the removal. Reading a file back can take long and
        // happens after this block, while other threads can already use the stock.
        auto guard = prefetch_stock().lock();
        if (guard.poisoned()) return std::nullopt;
        auto& stock = guard.value();
        auto found = std::find_if(stock.begin(), stock.end(), [&](const StockEntry& entry) {
            return entry.fingerprint == fingerprint && entry.cosine_key == cosine_key &&
                   same_level_keys(entry.level_keys, level_keys);
        });
        if (found == stock.end()) return std::nullopt;
        taken = std::move(*found);
        stock.erase(found);
    }
    // A file that cannot be read counts as a miss; the entry is already out of the stock and is
    // not put back.
    if (taken->file && !read_back(*taken)) return std::nullopt;
    return taken;
}

std::size_t prefetch_stock_len() {
    return prefetch_stock().with([](std::vector<StockEntry>& stock) { return stock.size(); }).value_or(0);
}

bool prefetch_stock_contains(std::uint64_t fingerprint) {
    return prefetch_stock()
        .with([&](std::vector<StockEntry>& stock) {
            return std::any_of(stock.begin(), stock.end(),
                               [&](const StockEntry& entry) { return entry.fingerprint == fingerprint; });
        })
        .value_or(false);
}

PrefetchStock::Guard lock_prefetch_stock() { return prefetch_stock().lock(); }

// Each call needs a matching end_build_ahead, also when the build fails; otherwise waiters for
// this fingerprint stay until their time limit.
void begin_build_ahead(std::uint64_t fingerprint) {
    InFlight& list = in_flight();
    std::lock_guard lock(list.mutex);
    list.fingerprints.push_back(fingerprint);
}

void end_build_ahead(std::uint64_t fingerprint) {
    InFlight& list = in_flight();
    {
        std::lock_guard lock(list.mutex);
        auto found = std::find(list.fingerprints.begin(), list.fingerprints.end(), fingerprint);
        // Removes one occurrence only, so a second build of the same fingerprint keeps its waiters
        // waiting.
        if (found != list.fingerprints.end()) list.fingerprints.erase(found);
    }
    // Wakes all waiters, because those for different fingerprints share this one condition
    // variable and each must test its own.
    list.changed.notify_all();
}

bool wait_for_build_ahead(std::uint64_t fingerprint) {
    return wait_for_build_ahead_at_most(fingerprint, std::chrono::seconds(60));
}

bool wait_for_build_ahead_at_most(std::uint64_t fingerprint, std::chrono::milliseconds limit) {
    InFlight& list = in_flight();
    std::unique_lock lock(list.mutex);
    // False means that no such build was in flight. True means only that there was one, even if
    // the time limit ended the wait, so the caller still has to look for the entry in the stock.
    if (!is_in_flight(list.fingerprints, fingerprint)) return false;
    // A fixed deadline keeps wake-ups for other fingerprints from prolonging the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    list.changed.wait_until(lock, deadline, [&] { return !is_in_flight(list.fingerprints, fingerprint); });
    return true;
}

std::uint64_t animation_entries_key(std::span<const AnimationEntry> entries) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const auto& entry : entries) {
        // Both ends of a range go in one after the other, so the order of the ranges counts.
        // Without ranges the key is the start value itself.
        for (std::uint64_t word : {entry.first, entry.end}) h = (h ^ word) * 0x100000001b3ull;
    }
    return h;
}

std::uint64_t animation_entries_key() { return animation_entries_key(animation_entries_snapshot()); }

std::string describe_level_key_differences(std::span<const LevelKey> a, std::span<const LevelKey> b) {
    // The placement test below compares six doubles in one go, starting at unit_scale. This holds
    // origin to its place three doubles later; moving it breaks the build and not the comparison.
    static_assert(offsetof(LevelKey, origin) == offsetof(LevelKey, unit_scale) + 3 * sizeof(double));
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        const LevelKey& x = a[i];
        const LevelKey& y = b[i];
        // Equal levels are left out, and so are levels beyond the end of the shorter list.
        if (!level_keys_differ(x, y)) continue;
        const bool grid = x.nx == y.nx && x.ny == y.ny && x.nz == y.nz;
        const bool placement = std::memcmp(&x.unit_scale, &y.unit_scale, 6 * sizeof(double)) == 0;
        const bool skip = (x.has_child_box != 0) == (y.has_child_box != 0) &&
                          (x.has_child_box == 0 || (x.child_lo == y.child_lo && x.child_hi == y.child_hi));
        // Two empty lists may hold null data pointers, which memcmp must never see.
        const bool plinths = x.wheels.size() == y.wheels.size() &&
                             (x.wheels.empty() || std::memcmp(x.wheels.data(), y.wheels.data(),
                                                              x.wheels.size() * sizeof(WheelPlinth)) == 0);
        // True means equal. A level that differs only in axes, symmetry or plinth is listed with
        // all four values true.
        pieces.push_back(fmt::format("L{} grid {} placement {} skip {} plinths {}", i, grid, placement, skip, plinths));
    }
    return fmt::format("{}", fmt::join(pieces, "; "));
}

std::string reason_suffix(std::string_view text) { return fmt::format(": {}", text); }

std::expected<bool, VoxelError> mesh_is_closed(const TriangleMesh& mesh) {
    auto analysis = analyze_mesh_edges_cached(mesh);
    if (!analysis) return std::unexpected(analysis.error());
    // A mesh without edges counts as not closed, whatever the analysis says about it.
    return analysis->edges != 0 && analysis->closed;
}

std::optional<std::filesystem::path> prefetch_stock_folder() {
    StockFolder& state = stock_folder();
    std::lock_guard lock(state.mutex);
    // Returns a copy made under the lock; it is empty before the first write and after the
    // shut-down.
    return state.folder;
}

void shut_down_prefetch_stock() {
    {
        // This lock is released before the folder's is taken. prefetch_store may take the folder's
        // lock while it holds the stock's, so code that nests them the other way round could
        // deadlock.
        auto guard = prefetch_stock().lock();
        if (!guard.poisoned()) drop_entries(guard.value(), guard.value().size());
    }
    StockFolder& state = stock_folder();
    std::lock_guard lock(state.mutex);
    if (state.folder) platform::remove_tree_no_follow(*state.folder);
    // A write after the shut-down finds no folder and chooses one again.
    state.folder.reset();
}

std::expected<void, std::string> write_stock_file(const std::filesystem::path& path, const StockEntry& entry) {
    ::unlink(path.c_str());  // a stale file of the same name is replaced, never written through
    auto fd = platform::create_file_exclusive(path);
    if (!fd) return std::unexpected(fd.error());
    FileWriter out(*fd);
    // A missing list is written like an empty one, and so comes back from the file as an empty
    // list and not as null.
    static const std::vector<LevelLattice> no_lattices;
    static const std::vector<LevelNormals> no_normals;
    write_lattices(out, entry.lattices ? *entry.lattices : no_lattices);
    write_normals(out, entry.normals ? *entry.normals : no_normals);
    write_bands(out, entry.bands.get());
    // The last bytes reach the file only here, so success can be judged only after this call. A
    // partial file is removed.
    if (!out.flush()) {
        ::unlink(path.c_str());
        return std::unexpected("write " + path.string() + ": " + out.error());
    }
    return {};
}

std::expected<void, std::string> read_stock_file(const std::filesystem::path& path, StockEntry& entry) {
    auto fd = platform::open_for_reading_no_follow(path);
    if (!fd) return std::unexpected(fd.error());
    FileReader in(*fd);
    auto lattices = read_lattices(in, entry.filed_fill_modes);
    if (!lattices) return std::unexpected("damaged level records in " + path.string());
    auto normals = read_normals(in);
    if (!normals) return std::unexpected("damaged normal records in " + path.string());
    auto bands = read_bands(in);
    if (!bands) return std::unexpected("damaged band records in " + path.string());
    // The entry changes only after all three parts have been read, so a damaged file leaves it as
    // it was.
    entry.lattices = std::make_shared<const std::vector<LevelLattice>>(std::move(*lattices));
    entry.normals = std::make_shared<const std::vector<LevelNormals>>(std::move(*normals));
    entry.bands = std::move(*bands);
    return {};
}

void clean_prefetch_cache(const std::filesystem::path& root) {
    const std::string own = process_folder_name();
    std::error_code ec;
    // With the error code a root that cannot be opened gives an empty loop and no exception.
    for (const auto& item : std::filesystem::directory_iterator(root, ec)) {
        const auto facts = platform::entry_facts(item.path());
        if (!facts || facts->owner != platform::current_user_id()) continue;
        const std::string name = item.path().filename().string();
        std::uint64_t pid = 0;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // from_chars stops at the first character that is no digit: 12ab yields 12 but leaves ab
        // over, so the name is not taken for a process id.
        const bool names_pid = error == std::errc() && end == name.data() + name.size();
        // An old folder stays while the process it is named after is running; a name that is no
        // process id goes by age alone.
        const bool stale = facts->age_seconds >= kStaleFolderSeconds && !(names_pid && platform::process_is_running(pid));
        if (name == own || stale) platform::remove_tree_no_follow(item.path());
    }
}

}  // namespace kestrum
