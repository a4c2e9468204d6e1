#pragma once
// The pipelines of a kernel-test suite, each made when a test first asks for it and kept for the
// suite's later tests in the same process. The software driver spends seconds translating each
// pipeline of the Precise text when it is made (its disk cache keeps only the machine code of
// the first dispatch): the suite run as one process makes each pipeline once, and a test run
// alone pays for the pipelines it dispatches, not for every one its suite names.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gpu/gpu.hpp"
#include "lbm/pop_f32.hpp"

namespace kestrum::test {

class PipelinesOnDemand {
public:
    // A population-precision module of `text`, made with the first pipeline that needs it.
    std::size_t add_module(std::string label, std::string text) {
        modules_.push_back({std::move(label), std::move(text), std::nullopt});
        return modules_.size() - 1;
    }

    void add(std::string name, std::size_t module, std::string entry, std::vector<gpu::ConstantEntry> constants = {}) {
        wanted_[std::move(name)] = {module, std::move(entry), std::move(constants), std::nullopt};
    }

    bool empty() const { return wanted_.empty(); }

    // The pipeline, made inside a validation scope at the first call; an unknown name or a
    // validation error fails the test that asked and gives nullptr.
    const gpu::ComputePipeline* get(const gpu::Device& device, const std::string& name) {
        const auto found = wanted_.find(name);
        if (found == wanted_.end()) {
            ADD_FAILURE() << "no pipeline " << name;
            return nullptr;
        }
        Wanted& w = found->second;
        if (w.made) return &*w.made;
        device.push_error_scope(gpu::ErrorFilter::Validation);
        Module& m = modules_.at(w.module);
        if (!m.made) m.made = create_population_shader_module(device, {m.label, m.text});
        gpu::ComputePipelineDescriptor d;
        d.label = name;
        d.module = *m.made;
        d.entry_point = w.entry;
        d.constants = w.constants;
        gpu::ComputePipeline made = device.create_compute_pipeline(d);
        if (const auto error = device.pop_error_scope()) {
            ADD_FAILURE() << name << ": " << error->message;
            return nullptr;
        }
        w.made = std::move(made);
        return &*w.made;
    }

private:
    struct Module {
        std::string label;
        std::string text;
        std::optional<gpu::ShaderModule> made;
    };
    struct Wanted {
        std::size_t module;
        std::string entry;
        std::vector<gpu::ConstantEntry> constants;
        std::optional<gpu::ComputePipeline> made;
    };
    std::vector<Module> modules_;
    std::map<std::string, Wanted> wanted_;
};

}  // namespace kestrum::test
