#pragma once
// A pass sink that only writes down what a level step hands it, and a multi-level model
// made of empty GPU handles for it: the level step's order, labels and bind group choice
// are checked without a device. Bind groups and pipelines are told apart by address.
#include <cstdint>
#include <string>
#include <vector>

#include "amr/d3q19_model_amr_gpu_step.hpp"

namespace kestrum {

struct RecordedPass {
    std::string label;
    const gpu::ComputePipeline* pipeline = nullptr;
    const gpu::BindGroup* group = nullptr;
    std::uint32_t invocations = 0;
};

class RecordingPassSink final : public PassSink {
public:
    void pass(const PassLabel& label, const gpu::ComputePipeline& pipeline, const gpu::BindGroup& group,
              std::uint32_t invocations) override {
        passes.push_back({label.text(), &pipeline, &group, invocations});
    }
    gpu::CommandEncoder* encoder() override { return nullptr; }
    void level_done(std::uint64_t cost) override {
        costs.push_back(cost);
        passes.push_back({"done", nullptr, nullptr, 0});
    }

    std::vector<std::string> labels() const {
        std::vector<std::string> out;
        for (const RecordedPass& p : passes) out.push_back(p.label);
        return out;
    }

    std::vector<RecordedPass> passes;
    std::vector<std::uint64_t> costs;
};

// Levels of 1000, 2000, ... cells; parity 0 runs pass pipelines 0 then 2, parity 1
// pipeline 1. Pair counts tell the transfers apart.
struct HandleModel {
    std::vector<AmrLevel> levels;
    std::vector<AmrLevelPair> pairs;
    AmrTransferPipelines kernels;
    std::vector<std::array<gpu::BindGroup, 2>> gather_groups;
    std::vector<LevelImpulseGather> gather_levels;
    gpu::ComputePipeline gather_pipeline;

    HandleModel(std::uint32_t level_count, bool lean, bool collect_q) : levels(level_count) {
        kernels.passes.resize(9);
        if (collect_q) kernels.collect_q = gpu::ComputePipeline{};
        for (std::uint32_t l = 0; l < level_count; ++l) {
            AmrLevel& level = levels[l];
            level.cells = 1000u * (l + 1);
            level.passes[0] = {{gpu::BindGroup{}, 0, 100 + l}, {gpu::BindGroup{}, 2, 200 + l}};
            level.passes[1] = {{gpu::BindGroup{}, 1, 300 + l}};
        }
        pairs.resize(level_count > 0 ? level_count - 1 : 0);
        for (AmrLevelPair& pair : pairs) {
            pair.lean = lean ? 1 : 0;
            pair.counts = {.collect_q = 11, .restrict_edge = 12, .fine_surface = 13, .shell = 14, .box_cells = 15};
            if (collect_q) pair.groups.collect_q.emplace();
        }
        gather_groups.resize(level_count);
        for (std::uint32_t l = 0; l < level_count; ++l) gather_levels.push_back({&gather_groups[l], 40 + l});
    }

    LevelStepContext context() const {
        LevelStepContext c;
        c.levels = levels;
        c.pairs = pairs;
        c.pipelines = &kernels;
        return c;
    }
    ImpulseGather gather() const { return {&gather_pipeline, gather_levels}; }
};

}  // namespace kestrum
