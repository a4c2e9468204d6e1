#pragma once
// Which loops the GLSL writer asks the driver to unroll.
//
// Software drivers keep short counted loops rolled; an array that such a loop indexes with its
// counter then lives in memory, and every access becomes a gather or scatter over the SIMD
// lanes, which costs far more than the unrolled body. Unrolling every short loop, on the other
// hand, multiplies large bodies and makes big kernels take minutes to compile. So only loops
// where unrolling turns array accesses into registers are marked: innermost counted loops
// with constant bounds and a few trips, no early exit, that index a function's own array
// (a local variable, a value parameter, or one reached through a function pointer) with
// their counter.
#include <cstdint>
#include <optional>

#include "wgsl/ast.hpp"

namespace kestrum::wgsl {

// Loops of more trips stay rolled: the D3Q27 direction loops are the longest that pay.
inline constexpr std::int64_t kMaxUnrolledTrips = 27;

// The trip count of `for (var i = a; i < b; i++)` (also `<=`, `i += k`) with constant a, b
// and k > 0, whose body leaves i alone; none for any other loop.
std::optional<std::int64_t> counted_loop_trips(const Stmt& loop);

// True for a for-loop the writer marks for unrolling (see above).
bool loop_unroll_pays(const Stmt& loop);

// True for the zero fill of a function's own fixed-size array of this type.
bool zero_fill_unroll_pays(const Type& array);

}  // namespace kestrum::wgsl
