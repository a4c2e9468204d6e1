/*
 * Marks the grid cells that triangles touch, with the work divided along z. Triangles are first
 * binned by z extent into every bucket of slabs they may reach; then each bucket's piece of the
 * raster is filled by a single worker that reads only that bucket's list. Pieces do not overlap,
 * so cells are written without locking and only the handing out of pieces takes a mutex. A piece's
 * number times the slabs per bucket must give its first slab, which ties the layout, the piece
 * size and the queue together.
 */
#include "geometry/voxel/slab_raster.hpp"

#include <algorithm>
#include <mutex>
#include <new>

#include "core/fatal_error.hpp"
#include "core/par.hpp"
#include "geometry/primitives.hpp"
#include "geometry/voxel/lattice_passes.hpp"

namespace kestrum {

namespace {

// Rounds up without forming a + b - 1, which could overflow; b must not be zero. For example 10
// and 4 give 2 + 1 = 3.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// First bucket whose end reaches zlo, or layout.buckets when none does.
std::uint64_t first_bucket_reaching(const SlabLayout& layout, std::int64_t zlo) {
    // The binary search relies on slab_end not falling as the bucket number grows. The end is
    // exclusive, so the test also accepts a bucket that stops just below zlo: with 10 slabs in
    // buckets of 2, zlo = 4 gives bucket 1, which covers slabs 2 and 3.
    std::uint64_t lo = 0;
    std::uint64_t hi = layout.buckets;
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (slab_end(layout, mid) >= zlo) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

// Hands out consecutive pieces of the raster to the workers.
class RasterQueue {
public:
    // The piece size must be positive, or `next` would hand out empty pieces without end. The
    // queue only views the raster, which has to stay in place while workers run.
    RasterQueue(std::span<std::uint8_t> raster, std::size_t piece_size)
        : rest_(raster), piece_size_(piece_size) {}

    // Returns false when the raster is used up.
    bool next(std::span<std::uint8_t>& piece, std::uint64_t& index) {
        // Cutting the piece and numbering it happen under one lock, so piece k is the one that
        // starts at byte k * piece_size, whichever worker gets it.
        std::lock_guard lock(mutex_);
        if (rest_.empty()) return false;
        const std::size_t take = std::min(piece_size_, rest_.size());
        piece = rest_.first(take);
        rest_ = rest_.subspan(take);
        index = next_index_++;
        return true;
    }

private:
    std::mutex mutex_;
    std::span<std::uint8_t> rest_;
    std::size_t piece_size_;
    std::uint64_t next_index_ = 0;
};

void raster_queue_worker(RasterQueue& queue, const RasterContext& context) {
    std::span<std::uint8_t> piece;
    std::uint64_t index = 0;
    while (queue.next(piece, index))
        raster_triangle_rows(context, index * context.slabs_per_bucket, piece);
}

std::expected<SlabBuckets, VoxelError> merged_bins(std::span<const Triangle> triangles,
                                                   const SlabLayout& layout, double margin);

}  // namespace

std::int64_t slab_start(const SlabLayout& layout, std::uint64_t t) {
    if (layout.slabs_per_bucket != 0) return static_cast<std::int64_t>(t * layout.slabs_per_bucket);
    // The product is formed in 128 bits because t * nz may not fit in 64. Ten slabs in 4 buckets
    // start at 0, 2, 5 and 7, and t = 4 gives 10, the end of the last bucket.
    const std::uint64_t s = static_cast<std::uint64_t>(
        (static_cast<unsigned __int128>(t) * layout.nz) / layout.buckets);
    return layout.cut_to_i32 ? static_cast<std::int32_t>(s) : static_cast<std::int64_t>(s);
}

std::int64_t slab_end(const SlabLayout& layout, std::uint64_t t) {
    // The last bucket may be short: 10 slabs in buckets of 4 end at 4, 8 and 10.
    if (layout.slabs_per_bucket != 0)
        return static_cast<std::int64_t>(std::min((t + 1) * layout.slabs_per_bucket, layout.nz));
    // Taking the next bucket's start as this one's end leaves neither gap nor overlap between even
    // buckets.
    return slab_start(layout, t + 1);
}

// For 100 slabs and 8 processors, w = 8, v = ceil(100 / 16) = 7 and there are ceil(100 / 7) = 15
// buckets, the last with only slabs 98 and 99. Having more buckets than workers evens out the load
// when some are crowded.
SlabLayout raster_slab_layout(std::uint64_t nz, std::uint64_t processors) {
    const std::uint64_t w = std::max<std::uint64_t>(1, std::min(nz, std::max<std::uint64_t>(1, processors)));
    const std::uint64_t v = std::max<std::uint64_t>(1, ceil_div(nz, 2 * w));
    return SlabLayout{nz, ceil_div(nz, v), v, false};
}

// Capping the count at nz keeps every bucket at one slab or more: 5 slabs and 8 processors give 5
// buckets, not 16.
SlabLayout link_slab_layout(std::uint64_t nz, std::uint64_t processors) {
    return SlabLayout{nz, std::min(2 * std::max<std::uint64_t>(1, processors), nz), 0, true};
}

// The strip count is taken as it is, so more strips than slabs leave some buckets empty: 2 slabs
// in 4 strips start at 0, 0, 1 and 1.
SlabLayout strip_slab_layout(std::uint64_t nz, std::uint64_t strips) {
    return SlabLayout{nz, strips, 0, false};
}

SlabBuckets bin_triangles_into_slabs(std::span<const Triangle> triangles, std::size_t first,
                                     std::size_t last, const SlabLayout& layout, double margin) {
    SlabBuckets buckets(layout.buckets);
    for (std::size_t i = first; i < last; ++i) {
        const Triangle& t = triangles[i];
        const double zmin = min3f(t.v[0][2], t.v[1][2], t.v[2][2]);
        const double zmax = max3f(t.v[0][2], t.v[1][2], t.v[2][2]);
        // A triangle whose widened z extent is not finite has no slab range and goes into no
        // bucket.
        if (!std::isfinite(zmin - margin) || !std::isfinite(zmax + margin)) continue;
        const std::int64_t zlo = saturating_floor_i64(zmin - margin);
        const std::int64_t zhi = saturating_floor_i64(zmax + margin);
        // The bounds are generous by a slab on each side. With buckets of 2 slabs and margin 1, a
        // triangle from z = 4.2 to 4.8 gets zlo = 3 and zhi = 5 and is listed in buckets 1, 2 and
        // 3, though it lies within bucket 2. The raster clips to its own piece, so the extra
        // entries cost time but change no cell.
        for (std::uint64_t b = first_bucket_reaching(layout, zlo);
             b < layout.buckets && slab_start(layout, b) - 1 <= zhi; ++b)
            buckets[b].push_back(static_cast<std::uint32_t>(i));
    }
    return buckets;
}

std::expected<SlabBuckets, VoxelError> bin_triangles_parallel(std::span<const Triangle> triangles,
                                                              const SlabLayout& layout, double margin) {
    // The chunk workers inherit the scope: a list that cannot grow ends the call.
    FallibleAllocationScope fallible;
    try {
        return merged_bins(triangles, layout, margin);
    } catch (const std::bad_alloc&) {
        return std::unexpected(VoxelError(VoxelErrorKind::AllocationFailed));
    }
}

namespace {

std::expected<SlabBuckets, VoxelError> merged_bins(std::span<const Triangle> triangles,
                                                   const SlabLayout& layout, double margin) {
    // Each chunk builds a full set of buckets for its own index range, so the workers share no
    // list.
    auto per_chunk = par_run_chunks(triangles.size(), [&](std::size_t begin, std::size_t end) {
        return bin_triangles_into_slabs(triangles, begin, end, layout, margin);
    });
    SlabBuckets merged(layout.buckets);
    for (std::uint64_t b = 0; b < layout.buckets; ++b) {
        // The exact total is reserved up front, so the inserts below never have to grow the list.
        // Appending chunk by chunk keeps the indices ascending provided the chunks come back in
        // range order.
        std::size_t total = 0;
        for (const auto& chunk : per_chunk) total += chunk[b].size();
        if (!try_reserve(merged[b], total)) return std::unexpected(VoxelError(VoxelErrorKind::AllocationFailed));
        for (auto& chunk : per_chunk) {
            merged[b].insert(merged[b].end(), chunk[b].begin(), chunk[b].end());
            // Swapping with an empty vector releases the chunk's list at once, where clear() would
            // keep its capacity; this holds down the peak while the merged copy grows.
            std::vector<std::uint32_t>().swap(chunk[b]);
        }
    }
    return merged;
}

}  // namespace

// `a` must be the first slab of a bucket and the piece must not reach past that bucket, because
// only one bucket's list is read.
void raster_triangle_rows(const RasterContext& cx, std::uint64_t a, std::span<std::uint8_t> piece) {
    const std::uint64_t slab = cx.nx * cx.ny;
    const std::uint64_t c = piece.size() / slab;
    if (c == 0) return;
    const auto& list = (*cx.buckets)[a / cx.slabs_per_bucket];
    const auto nx = static_cast<std::int64_t>(cx.nx);
    const auto ny = static_cast<std::int64_t>(cx.ny);
    for (const std::uint32_t i : list) {
        if (i >= cx.triangles.size()) continue;
        const Triangle& t = cx.triangles[i];
        // Coordinates are in cell units, so the floor of the bounding box gives the cells it
        // covers: x from -0.5 to 2.3 covers -1 to 2, clipped to 0 to 2 in a grid 8 wide.
        const std::int64_t x0 = std::max<std::int64_t>(saturating_floor_i64(min3f(t.v[0][0], t.v[1][0], t.v[2][0])), 0);
        const std::int64_t x1 = std::min<std::int64_t>(saturating_floor_i64(max3f(t.v[0][0], t.v[1][0], t.v[2][0])), nx - 1);
        const std::int64_t y0 = std::max<std::int64_t>(saturating_floor_i64(min3f(t.v[0][1], t.v[1][1], t.v[2][1])), 0);
        const std::int64_t y1 = std::min<std::int64_t>(saturating_floor_i64(max3f(t.v[0][1], t.v[1][1], t.v[2][1])), ny - 1);
        // In z the range is clipped to the piece and not to the grid, which keeps a triangle
        // listed in several buckets from writing into another worker's piece.
        const std::int64_t z0 = std::max<std::int64_t>(saturating_floor_i64(min3f(t.v[0][2], t.v[1][2], t.v[2][2])),
                                                       static_cast<std::int64_t>(a));
        const std::int64_t z1 = std::min<std::int64_t>(saturating_floor_i64(max3f(t.v[0][2], t.v[1][2], t.v[2][2])),
                                                       static_cast<std::int64_t>(a + c) - 1);
        if (z1 < z0 || y1 < y0 || x1 < x0) continue;
        for (std::int64_t z = z0; z <= z1; ++z)
            for (std::int64_t y = y0; y <= y1; ++y) {
                // Rows are addressed relative to the piece, so the piece's first slab is taken off
                // z.
                std::uint8_t* row = piece.data() + ((z - static_cast<std::int64_t>(a)) * ny + y) * nx;
                for (std::int64_t x = x0; x <= x1; ++x) {
                    // Marks are only ever set, so a marked cell can skip the costlier overlap test
                    // without changing the result.
                    if (row[x] != 0) continue;
                    if (triangle_box_overlap(t, {x + 0.5, y + 0.5, z + 0.5})) row[x] = 1;
                }
            }
    }
}

std::expected<std::vector<std::uint8_t>, VoxelError> raster_triangles_parallel(
    std::span<const Triangle> triangles, std::uint32_t nx, std::uint32_t ny, std::uint32_t nz,
    std::uint64_t cell_count) {
    return raster_triangles_with_processors(triangles, nx, ny, nz, cell_count, processor_count());
}

std::expected<std::vector<std::uint8_t>, VoxelError> raster_triangles_with_processors(
    std::span<const Triangle> triangles, std::uint32_t nx, std::uint32_t ny, std::uint32_t nz,
    std::uint64_t cell_count, std::uint64_t processors) {
    const auto alloc_failed = std::unexpected(VoxelError(VoxelErrorKind::AllocationFailed));
    // A grid that does not match its cell count would send pieces past the raster.
    if (nx == 0 || ny == 0 || nz == 0 || cell_count != std::uint64_t{nx} * ny * nz)
        return std::unexpected(VoxelError(VoxelErrorKind::InvalidGrid));
    std::vector<std::uint8_t> raster;
    if (!try_resize(raster, cell_count)) return alloc_failed;
    const std::uint64_t workers = std::min<std::uint64_t>(nz, std::max<std::uint64_t>(1, processors));
    const SlabLayout layout = raster_slab_layout(nz, workers);
    // The buckets store triangle indices in 32 bits, so a longer list cannot be binned and is
    // reported as an allocation failure.
    if (triangles.size() > std::numeric_limits<std::uint32_t>::max()) return alloc_failed;
    auto buckets = bin_triangles_parallel(triangles, layout, 1.0);
    if (!buckets) return std::unexpected(buckets.error());

    const RasterContext context{triangles, &*buckets, nx, ny, layout.slabs_per_bucket};
    // One piece is exactly one bucket of whole slabs; raster_queue_worker depends on this when it
    // turns a piece number into a slab.
    const std::size_t piece_size = layout.slabs_per_bucket * std::uint64_t{nx} * ny;
    // A single worker walks the same buckets in order on the calling thread, without queue or
    // threads. Five slabs give pieces of 3 and 2 slabs, hence the shorter length for the last one.
    if (workers == 1) {
        for (std::uint64_t t = 0; t < layout.buckets; ++t) {
            const std::size_t start = t * piece_size;
            const std::size_t len = std::min<std::size_t>(piece_size, raster.size() - start);
            raster_triangle_rows(context, t * layout.slabs_per_bucket,
                                 std::span<std::uint8_t>(raster).subspan(start, len));
        }
        return raster;
    }
    RasterQueue queue(raster, piece_size);
    par_run_scoped(workers, [&](std::size_t) { raster_queue_worker(queue, context); }, par_scope_failed);
    return raster;
}

}  // namespace kestrum
