#pragma once
// The fuzz targets' own assertion: a broken promise stops the run where the fuzzer sees it,
// also in builds without assertions.

inline void require(bool condition) {
    if (!condition) __builtin_trap();
}
