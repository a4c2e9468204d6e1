/*
 * Returns the sample model folder, a constant fixed at compile time.
 */
#include "shared/fixture_paths.hpp"

namespace kestrum::test {

std::string assets_dir() { return KESTRUM_ASSETS; }

}  // namespace kestrum::test
