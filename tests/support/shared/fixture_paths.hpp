#pragma once

#include <string>

namespace kestrum::test {

// The folder of the bundled sample models. The path is compiled into one source file only, so
// that every other test and benchmark object stays the same whichever folder the tree is in.
std::string assets_dir();

}  // namespace kestrum::test
