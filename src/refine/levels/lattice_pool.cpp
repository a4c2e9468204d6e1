/*
 * Keeps a process-wide list of triangle buffers for reuse, and computes a byte mask of the grid
 * cells close to a triangle list. A buffer is taken under the lock, filled by the placement
 * outside it, and handed out in an owner whose destructor and move assignment offer it back. With
 * a poisoned lock, taking misses and giving back does nothing, so callers go on without the pool.
 * The band mask does not use the pool: it works on any span of placed triangles and chooses
 * between two routes that give the same result.
 */
#include "refine/levels/lattice_pool.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/counting_allocator.hpp"
#include "core/diagnostic_logs.hpp"
#include "core/grid_dims.hpp"
#include "core/shared_store.hpp"

namespace kestrum {

namespace {

using PoolStore = SharedStore<std::vector<std::vector<Triangle>>>;

PoolStore& lattice_pool() {
    static PoolStore pool;
    return pool;
}

// Best fit: the smallest capacity that holds n, the earliest among equals. The last entry
// takes the place of the one removed, so the list order is not kept.
std::vector<Triangle> take_best_fit(std::vector<std::vector<Triangle>>& entries, std::size_t n) {
    // With capacities 40, 20, 20 and n = 15 this picks index 1. With n = 0 every entry fits, so
    // the smallest one is taken.
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t capacity = entries[i].capacity();
        if (capacity >= n && (!best || capacity < entries[*best].capacity())) best = i;
    }
    if (!best) return {};
    std::vector<Triangle> taken = std::move(entries[*best]);
    // When the best entry is the last one, this would move it onto itself, so pop_back alone
    // removes it.
    if (*best + 1 != entries.size()) entries[*best] = std::move(entries.back());
    entries.pop_back();
    return taken;
}

std::vector<Triangle> take_from_pool(std::size_t n) {
    auto guard = lattice_pool().lock();
    // A poisoned lock reads as a miss: the caller gets an empty vector and the placement has to
    // allocate.
    if (guard.poisoned()) return {};
    return take_best_fit(guard.value(), n);
}

// Capacity is summed, not size, because the limit is on the memory held, whatever length the lists
// had when they came back.
std::size_t pooled_capacity(const std::vector<std::vector<Triangle>>& entries) {
    std::size_t sum = 0;
    for (const auto& entry : entries) sum += entry.capacity();
    return sum;
}

}  // namespace

// If the buffer was moved from or already given back this does nothing; if the pool refuses it,
// the vector frees its memory as usual.
PooledTriangles::~PooledTriangles() { lattice_pool_give_back(*this); }

PooledTriangles::PooledTriangles(PooledTriangles&& other) noexcept
    : triangles_(std::move(other.triangles_)), pooled_(std::exchange(other.pooled_, false)) {
    other.triangles_ = {};
}

PooledTriangles& PooledTriangles::operator=(PooledTriangles&& other) noexcept {
    // Without this test a self-assignment would first offer the buffer to the pool and then empty
    // what is left.
    if (this != &other) {
        // Has to run while triangles_ and pooled_ still describe the old buffer. If the pool
        // refuses it, the move assignment below releases its memory.
        lattice_pool_give_back(*this);
        triangles_ = std::move(other.triangles_);
        other.triangles_ = {};
        pooled_ = std::exchange(other.pooled_, false);
    }
    return *this;
}

std::expected<PooledTriangles, VoxelError> lattice_pool_take(const TriangleMesh& mesh,
                                                             const GridPlacement& placement) {
    const bool pool_on = env_var_present("KESTRUM_LATTICE_POOL");
    const std::size_t n = mesh.triangles.size();
    PooledTriangles buffer(pool_on ? take_from_pool(n) : std::vector<Triangle>{}, pool_on);
    if (pool_on && env_var_present("KESTRUM_SWAP_TIMING")) {
        // A miss hands over a vector without capacity, and the pool takes in no buffer of capacity
        // 0, so the capacity alone tells the two apart.
        fmt::print("LATTICE POOL {} triangles {}\n", buffer.capacity() != 0 ? "hit" : "miss", n);
    }
    // On an error the buffer goes back to the pool as it is dropped.
    if (auto placed = place_triangles_in_grid(mesh, placement, buffer.triangles()); !placed) {
        return std::unexpected(placed.error());
    }
    // The buffer moves into the result; pooled_ of the local becomes false, so its destructor
    // gives nothing back.
    return buffer;
}

void lattice_pool_give_back(PooledTriangles& buffer) {
    if (buffer.triangles_.capacity() == 0 || !buffer.pooled_) return;
    auto guard = lattice_pool().lock();
    if (guard.poisoned()) return;
    auto& entries = guard.value();
    const std::size_t sum = pooled_capacity(entries);
    // The test keeps the unsigned subtraction from wrapping. With 10,000,000 triangles pooled the
    // room is 4,913,080, so a buffer of capacity 5,000,000 is refused.
    const std::size_t room = sum > kLatticePoolMaxTriangles ? 0 : kLatticePoolMaxTriangles - sum;
    // A refused buffer stays with the caller. Pooled entries are not evicted to make room.
    if (entries.size() >= kLatticePoolMaxEntries || buffer.triangles_.capacity() > room) return;
    // The list goes in with its old triangles; nothing in the pool clears them before the next
    // taker gets the buffer.
    entries.push_back(std::move(buffer.triangles_));
    buffer.triangles_ = {};
}

std::vector<LatticePoolEntry> lattice_pool_entries() {
    auto guard = lattice_pool().lock();
    if (guard.poisoned()) return {};
    std::vector<LatticePoolEntry> entries;
    // The data pointers identify buffers and are not for reading: once the guard is gone, another
    // thread may take or free the entry.
    for (const auto& entry : guard.value()) entries.push_back({entry.capacity(), entry.size(), entry.data()});
    return entries;
}

void release_lattice_pool() {
    // Declared before the guard and so destroyed after it: the buffers are freed when the guard is
    // already gone, and other threads do not wait for that.
    std::vector<std::vector<Triangle>> released;
    auto guard = lattice_pool().lock();
    if (!guard.poisoned()) std::swap(released, guard.value());
}

// ---- triangle band mask ----

namespace {

// Cells added on each side of a box. The ring in dilate_blocks holds this many blocks plus one,
// written there as 3, so the two change together.
constexpr std::size_t kBandMargin = 2;

// Rounds down, so 2.7 gives 2 and -0.5 gives -1. NaN gives 0, and values out of range take the
// nearest limit, since casting them would be undefined.
std::int64_t saturating_cell(float coordinate) {
    if (std::isnan(coordinate)) return 0;
    const double cell = std::floor(static_cast<double>(coordinate));
    // The largest 64-bit integer has no exact double; this bound is one above it, hence >= and not
    // >.
    if (cell >= 9.223372036854775807e18) return std::numeric_limits<std::int64_t>::max();
    if (cell <= -9.223372036854775808e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(cell);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        // A signed sum overflows only when both terms have the same sign, so the sign of b tells
        // which limit was passed.
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

// fmin and fmax pass over a NaN coordinate.
CellBox triangle_cell_box(const Triangle& t) {
    CellBox box;
    for (int a = 0; a < 3; ++a) {
        box.lo[a] = saturating_cell(std::fmin(std::fmin(t.v[0][a], t.v[1][a]), t.v[2][a]));
        box.hi[a] = saturating_cell(std::fmax(std::fmax(t.v[0][a], t.v[1][a]), t.v[2][a]));
    }
    return box;
}

struct Grid {
    std::array<std::int64_t, 3> n{};
    // x runs fastest: in a 4 x 3 x 2 grid, cell (1, 2, 1) has index (3 * 1 + 2) * 4 + 1 = 21. The
    // cell must lie in the grid.
    std::size_t index(std::int64_t x, std::int64_t y, std::int64_t z) const {
        return static_cast<std::size_t>((n[1] * z + y) * n[0] + x);
    }
};

bool inside_grid(const CellBox& box, const Grid& grid) {
    for (int a = 0; a < 3; ++a) {
        if (box.lo[a] < 0 || box.hi[a] >= grid.n[a]) return false;
    }
    return true;
}

// Grown by the margin and clamped to the grid; lo > hi on some axis when nothing is left.
CellBox grown_and_clamped(const CellBox& box, const Grid& grid) {
    CellBox out;
    for (int a = 0; a < 3; ++a) {
        // On an axis of 7 cells, the box 1..5 becomes 0..6, while 9..10 becomes 7..6, which
        // mark_box takes as empty.
        out.lo[a] = std::max<std::int64_t>(saturating_add(box.lo[a], -static_cast<std::int64_t>(kBandMargin)), 0);
        out.hi[a] = std::min<std::int64_t>(saturating_add(box.hi[a], static_cast<std::int64_t>(kBandMargin)), grid.n[a] - 1);
    }
    return out;
}

void mark_box(std::vector<std::uint8_t>& mask, const CellBox& box, const Grid& grid) {
    // Without this check an empty x range would give std::fill an end before its start.
    for (int a = 0; a < 3; ++a) {
        if (box.lo[a] > box.hi[a]) return;
    }
    for (std::int64_t z = box.lo[2]; z <= box.hi[2]; ++z) {
        for (std::int64_t y = box.lo[1]; y <= box.hi[1]; ++y) {
            auto row = mask.begin() + static_cast<std::ptrdiff_t>(grid.index(box.lo[0], y, z));
            std::fill(row, row + (box.hi[0] - box.lo[0] + 1), std::uint8_t{1});
        }
    }
}

// Along x: each cell becomes 1 when a cell of its row within the margin was 1.
void dilate_rows(std::vector<std::uint8_t>& mask, std::size_t nx) {
    std::vector<std::uint8_t> row(nx);
    for (std::size_t start = 0; start + nx <= mask.size(); start += nx) {
        // The row is read from a copy: ORing in place would let a fresh mark spread further along
        // the row. A single 1 at x = 3 turns cells 1 to 5 into 1.
        std::copy_n(mask.begin() + static_cast<std::ptrdiff_t>(start), nx, row.begin());
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t from = i >= kBandMargin ? i - kBandMargin : 0;
            const std::size_t to = std::min(i + kBandMargin, nx - 1);
            std::uint8_t any = 0;
            for (std::size_t j = from; j <= to; ++j) any |= row[j];
            mask[start + i] = any;
        }
    }
}

// Along y (blocks are rows of a plane) or z (blocks are planes): block k becomes the OR of
// the original blocks k - 2 ... k + 2. The originals of the blocks already overwritten are
// kept in a ring of three, so whole blocks are ORed at a time.
void dilate_blocks(std::span<std::uint8_t> data, std::size_t block, std::size_t count,
                   std::vector<std::uint8_t>& ring) {
    ring.resize(3 * block);
    // For k = 4 the slots are 1 for block 4, 0 for block 3 and 2 for block 2, so saving a block
    // overwrites one that is no longer needed.
    auto saved = [&](std::size_t k) { return ring.data() + (k % 3) * block; };
    for (std::size_t k = 0; k < count; ++k) {
        std::uint8_t* current = data.data() + k * block;
        std::copy_n(current, block, saved(k));
        for (std::size_t back = 1; back <= kBandMargin && back <= k; ++back) {
            const std::uint8_t* earlier = saved(k - back);
            for (std::size_t i = 0; i < block; ++i) current[i] |= earlier[i];
        }
        for (std::size_t ahead = 1; ahead <= kBandMargin && k + ahead < count; ++ahead) {
            // The blocks ahead are not overwritten yet, so their originals can be read in place.
            const std::uint8_t* later = data.data() + (k + ahead) * block;
            for (std::size_t i = 0; i < block; ++i) current[i] |= later[i];
        }
    }
}

void dilate(std::vector<std::uint8_t>& mask, const Grid& grid) {
    const auto nx = static_cast<std::size_t>(grid.n[0]);
    const auto ny = static_cast<std::size_t>(grid.n[1]);
    const auto nz = static_cast<std::size_t>(grid.n[2]);
    // Has to come before dilate_rows, whose loop would not advance with nx = 0.
    if (mask.empty()) return;
    dilate_rows(mask, nx);
    std::vector<std::uint8_t> ring;
    // Each pass works on the result of the one before, so the three together spread a cell to its
    // full 5 x 5 x 5 box.
    for (std::size_t z = 0; z < nz; ++z) dilate_blocks(std::span(mask).subspan(z * nx * ny, nx * ny), nx, ny, ring);
    dilate_blocks(mask, nx * ny, nz, ring);
}

// Whether the grown cell boxes of all triangles hold fewer cells than an eighth of the grid.
bool grown_boxes_are_small(std::span<const Triangle> triangles, const Grid& grid, std::uint64_t cells) {
    // On a grid of 80,000 cells the limit is 10,000: 79 one-cell boxes grown to 125 cells sum to
    // 9,875 and pass, 80 do not. Overlaps count repeatedly, as mark_box would write them
    // repeatedly.
    const std::uint64_t limit = cells / 8;
    std::uint64_t total = 0;
    for (const Triangle& triangle : triangles) {
        total += grown_and_clamped(triangle_cell_box(triangle), grid).cells();
        if (total >= limit) return false;
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> zeroed_mask(std::uint64_t cells) {
    std::vector<std::uint8_t> mask;
    if (!try_reserve(mask, cells)) return std::nullopt;
    mask.resize(cells);
    return mask;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, VoxelError> triangle_band_mask(std::span<const Triangle> triangles,
                                                                        std::uint32_t nx, std::uint32_t ny,
                                                                        std::uint32_t nz) {
    // A grid whose cell count overflows 64 bits could never be allocated.
    const std::uint64_t row_plane = std::uint64_t{nx} * ny;
    if (nz != 0 && row_plane > std::numeric_limits<std::uint64_t>::max() / nz) {
        return std::unexpected(VoxelErrorKind::AllocationFailed);
    }
    const std::uint64_t cells = row_plane * nz;
    auto outside = zeroed_mask(cells);
    auto inside = zeroed_mask(cells);
    if (!outside || !inside) return std::unexpected(VoxelErrorKind::AllocationFailed);
    const Grid grid{{nx, ny, nz}};
    // A few triangles (the moving parts of a pose) on a large grid: marking each grown box
    // costs far less than dilating the whole grid, and gives the same band.
    if (grown_boxes_are_small(triangles, grid, cells)) {
        for (const Triangle& triangle : triangles) mark_box(*outside, grown_and_clamped(triangle_cell_box(triangle), grid), grid);
        return std::move(*outside);
    }
    bool any_inside = false;
    for (const Triangle& triangle : triangles) {
        const CellBox box = triangle_cell_box(triangle);
        if (inside_grid(box, grid)) {
            // Marked without the margin; the one dilation below grows all these boxes at a cost
            // that does not depend on the number of triangles.
            mark_box(*inside, box, grid);
            any_inside = true;
        } else {
            // A box leaving the grid is grown first: x cells -2..-1 hold no grid cell to dilate
            // from, yet their band covers cells 0 and 1.
            mark_box(*outside, grown_and_clamped(box, grid), grid);
        }
    }
    if (any_inside) {
        dilate(*inside, grid);
        for (std::size_t i = 0; i < outside->size(); ++i) (*outside)[i] |= (*inside)[i];
    }
    return std::move(*outside);
}

}  // namespace kestrum
