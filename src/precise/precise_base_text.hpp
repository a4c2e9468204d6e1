#pragma once
// The text the base variant's pipelines compile. The stored base text declares only what differs
// from the A/B text; every declaration it uses and does not make itself (lattice tables,
// equilibria, collisions, wall laws) comes from the stored A/B text, as it stands there, so the two
// variants share one copy of that code. The pipeline table's override constants are the interface
// of both texts and are all taken along.
#include <string>
#include <string_view>

namespace kestrum {

// `base_text`: the base text after the text switches; `shared_text`: the stored A/B text.
// Declarations are taken with everything they use in turn, in the order of the shared text, and
// appended after the base text. Binding variables and entry points are never taken, except the
// entry points `reduceB` and `snapWall`, which both variants share. The texts use line comments only.
std::string precise_base_compile_text(std::string_view base_text, std::string_view shared_text);

}  // namespace kestrum
