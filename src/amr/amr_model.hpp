#pragma once
// The multi-level Fast/Mid model and the snapshot a running one hands to its rebuild. Their
// builder is not part of this program yet, so both are only declared: handles to them are
// shared pointers, which need no complete type where they are passed on or released.
#include <memory>

namespace kestrum {

struct AmrModel;
struct AmrUpdateSnapshot;

// One owner in practice; shared only because the type is completed by its builder.
using AmrModelHandle = std::shared_ptr<AmrModel>;
// Null: no snapshot (always so for a running single-grid model).
using AmrUpdateSnapshotHandle = std::shared_ptr<AmrUpdateSnapshot>;

}  // namespace kestrum
