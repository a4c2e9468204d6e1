#pragma once
// What the Freeze GPU tests share: a device for the suite with a validation scope around
// every test, level views made from cell functions, loops built on them, and buffer reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "app/record/freeze_loop.hpp"
#include "clip3d_reference.hpp"
#include "support/view_levels.hpp"
#include "support/shared_gpu_suite.hpp"

namespace kestrum::test {

// A field that differs in every cell and component; `shift` moves every value.
std::array<std::uint32_t, 2> varied(std::uint32_t i, std::uint32_t j, std::uint32_t k, float shift = 0.0f);

// The words of a field over a level's cells, in cell order.
Words field_words(GridDims dims, const CellField& field);

LevelSpec spec_of(GridDims dims, CellField field);

// A model of these levels whose free stream moves 0.05 coarse cells a step.
ModelViews views_of(std::vector<ModelLevelView> levels);

// A loop built for `views`; an empty loop (and a test failure) when building fails.
FreezeLoop build_loop(const TestGpu& gpu, const ModelViews& views, const char* resolution, double ram_gb = 1.0,
                      double every = 0.0);

// Words [offset, offset + bytes) of a buffer.
Words read_range(const TestGpu& gpu, const gpu::Buffer& buffer, std::uint64_t offset, std::uint64_t bytes);

// Every level's display field.
std::vector<Words> display_fields(const TestGpu& gpu, const FreezeLoop& loop);

struct DeviceOnly {
    bool valid() const { return true; }
};

// One device for the suite; each test runs inside a validation error scope that must stay empty.
template <class Suite>
class FreezeGpuSuite : public SharedGpuSuite<Suite, DeviceOnly> {
public:
    static DeviceOnly build(const gpu::Device&) { return {}; }

protected:
    using Base = SharedGpuSuite<Suite, DeviceOnly>;
    void SetUp() override {
        Base::SetUp();
        if (Base::gpu_) Base::gpu_->device.push_error_scope(gpu::ErrorFilter::Validation);
    }
    void TearDown() override {
        if (!Base::gpu_) return;
        auto error = Base::gpu_->device.pop_error_scope();
        EXPECT_FALSE(error.has_value()) << error->message;
    }
    static TestGpu& gpu() { return *Base::gpu_; }
};

}  // namespace kestrum::test
