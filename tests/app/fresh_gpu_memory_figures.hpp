#pragma once
// The GPU memory figures of a process before its window set-up (no live reader, nothing
// detected) for the length of a test; the detected figure found before comes back at the end.
#include <optional>

#include "app/shell/vram.hpp"

namespace kestrum::test {

class FreshGpuMemoryFigures {
public:
    FreshGpuMemoryFigures() : found_(detected_gpu_memory_gb()) { forget(); }
    ~FreshGpuMemoryFigures() {
        forget();
        if (found_) set_detected_gpu_memory_gb(*found_);
    }
    FreshGpuMemoryFigures(const FreshGpuMemoryFigures&) = delete;
    FreshGpuMemoryFigures& operator=(const FreshGpuMemoryFigures&) = delete;

private:
    static void forget() {
        set_gpu_memory_query(nullptr);
        clear_detected_gpu_memory();
    }
    std::optional<double> found_;
};

}  // namespace kestrum::test
