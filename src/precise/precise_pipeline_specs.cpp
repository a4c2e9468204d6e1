/*
 * Turns the run's inputs and the process-wide tuning into an ordered list of kernel descriptions,
 * and that list into a text key for finding a matching built set. A SpecList collects the entries:
 * the step and bulk forms add their tuning first, and everything ends in one append that also
 * switches off the local-level paths when the run has none. The order of entries matters, because
 * the key lists specs and their constants exactly as they were appended. Labels are views of
 * string literals, so the specs stay valid after the list is gone.
 */
#include "precise/precise_pipeline_specs.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/decimal_text.hpp"
#include "core/precise_tuning.hpp"
#include "precise/precise_env.hpp"

namespace kestrum {
namespace {

bool hrr_collision() { return precise_tuning().precise_collision.load() == 1; }
// The one tuning switch the bulk kernel takes beyond the collision part: without it the
// shared-velocity gradient would be reachable only through the band pipelines.
bool hrr_shared() { return precise_tuning().hrr_shared.load() != 0; }

// Holds a reference to the inputs, so it must not outlive them. The workgroup size is read once on
// construction, which gives the bulk and band kernels of one list the same value.
class SpecList {
public:
    explicit SpecList(const PipelineSpecInputs& inputs) : inputs_(inputs), wgb_(precise_wgb()) {}

    std::uint32_t wgb() const { return wgb_; }

    void plain(std::string_view label, std::string_view entry, OverrideList overrides = {}) {
        // Both switches are added here because every form passes through this method; a kernel
        // added by another route would keep its local-level paths.
        if (!inputs_.local_levels) {
            overrides.emplace_back("LOCAL_LEVELS", 0.0);
            overrides.emplace_back("SPARSE_LEVELS", 0.0);
        }
        specs_.push_back({label, entry, std::move(overrides)});
    }
    // The full tuning list after the spec's own entries.
    OverrideList tuned(OverrideList own) const {
        return precise_base_options(std::move(own), inputs_.moving, inputs_.finest_cell_mm);
    }
    // A wall-step form: the tuning list, then the step's part selector.
    void step(std::string_view label, OverrideList own) {
        OverrideList list = tuned(std::move(own));
        list.emplace_back("QR_PART", 2.0);
        plain(label, "step", std::move(list));
    }
    void bulk(std::string_view label, OverrideList own) {
        // WGB goes in before the filter, which only removes FOUT, while HRR_SHARED is appended
        // after the collision entries.
        own.emplace_back("WGB", double(wgb_));
        OverrideList overrides = precise_override_list(own);
        if (hrr_shared()) overrides.emplace_back("HRR_SHARED", 1.0);
        plain(label, "bulk", std::move(overrides));
    }
    std::vector<PipelineSpec> take() { return std::move(specs_); }

private:
    const PipelineSpecInputs& inputs_;
    std::uint32_t wgb_;
    std::vector<PipelineSpec> specs_;
};

constexpr std::array<std::string_view, 12> kBandLabels{"fz0", "fz1", "fz2", "fz3", "fz4",  "fz5",
                                                       "fz6", "fz7", "fz8", "fz9", "fz10", "fz11"};

// k div 4 picks the step form (OUT = 0, plain, ACC = 1), bit 0 the parity, bit 1 whether the
// bulk part writes the field.
void add_band_pipelines(SpecList& list) {
    // For example k = 9 gives ODD = 1 and ACC = 1, and since bit 1 of 9 is clear it also gets FOUT
    // = 0 unless the collision is HRR. k = 6 gives ODD = 0 with neither OUT nor ACC, and no FOUT
    // entry.
    for (std::uint32_t k = 0; k < kBandLabels.size(); ++k) {
        OverrideList own{{"ODD", double(k % 2)}};
        if (k < 4) own.emplace_back("OUT", 0.0);
        if (k >= 8) own.emplace_back("ACC", 1.0);
        OverrideList overrides = list.tuned(std::move(own));
        overrides.emplace_back("QR_PART", 2.0);
        overrides.emplace_back("WGB", double(list.wgb()));
        // FOUT is appended after the tuning list, so precise_override_list cannot filter it out
        // here; the HRR test has to be repeated by hand to keep the same rule as the bulk kernels.
        if ((k & 2) == 0 && !hrr_collision()) overrides.emplace_back("FOUT", 0.0);
        list.plain(kBandLabels[k], "bandStep", std::move(overrides));
    }
}

void add_refinement_pipelines(SpecList& list) {
    // With the HRR collision the FOUT entry is filtered out, so bulkEN then carries the same
    // constants as bulkE, and bulkON the same as bulkO; both labels still exist for lookup.
    list.bulk("bulkEN", {{"ODD", 0}, {"FOUT", 0}});
    list.bulk("bulkDR", {{"ODD", 0}, {"FOUT", 0}, {"BKD", 1}});
    list.bulk("bulkDF", {{"ODD", 0}, {"FOUT", 0}, {"BKD", 2}});
    list.bulk("bulkON", {{"ODD", 1}, {"FOUT", 0}});
    list.plain("saveEE", "saveE", {{"ODD", 0}});
    list.plain("saveEO", "saveE", {{"ODD", 1}});
    list.plain("explodeQ1", "explodeQ", {{"ODD", 0}, {"PASS2", 0}});
    list.plain("explodeQ2", "explodeQ", {{"ODD", 1}, {"PASS2", 1}});
    list.plain("explodeF1", "explodeF", {{"ODD", 0}, {"PASS2", 0}});
    list.plain("collectQA", "collectQ", {{"ODD", 1}, {"SLOT", 2}});
    list.plain("collectQB", "collectQ", {{"ODD", 0}, {"SLOT", 1}});
    list.plain("gather", "gather");
    list.plain("lrPlanC", "lrPlanC");
    list.plain("lrPlanE", "lrPlanE");
    list.plain("lrFill", "lrFill");
    list.plain("restrictLE", "restrictL", {{"ODD", 0}});
    list.plain("restrictLO", "restrictL", {{"ODD", 1}});
    list.plain("restrictQE", "restrictQ", {{"ODD", 0}});
    list.plain("restrictQO", "restrictQ", {{"ODD", 1}});
    list.plain("explodeB1", "explodeB", {{"ODD", 0}, {"PASS2", 0}});
    list.plain("explodeB2", "explodeB", {{"ODD", 1}, {"PASS2", 1}});
    list.plain("restrictG", "restrictG");
    constexpr std::array<std::string_view, 8> kExplodeD{"exD1", "exD2", "exD3", "exD4", "exD5", "exD6", "exD7", "exD8"};
    for (std::uint32_t d = 0; d < kExplodeD.size(); ++d) {
        // EXD counts from 1 while d counts from 0: exD1 gets 1 and exD8 gets 8.
        list.plain(kExplodeD[d], "explodeD", {{"ODD", 0}, {"EXD", d + 1.0}});
    }
    list.plain("lrFillB", "lrFillB");
    list.plain("gatherB", "gatherB");
    list.plain("restrictWE", "restrictW", {{"ODD", 0}});
    list.plain("restrictWO", "restrictW", {{"ODD", 1}});
}

}  // namespace

std::uint32_t precise_wgb() {
    // An unset variable or a size outside the four accepted ones falls back silently, so 96 gives
    // 128.
    const auto value = env_u32("KESTRUM_WGB");
    if (value && (*value == 32 || *value == 64 || *value == 128 || *value == 256)) return *value;
    return 128;
}

OverrideList precise_override_list(const OverrideList& own) {
    OverrideList list;
    const bool hrr = hrr_collision();
    for (const auto& entry : own) {
        // All other entries keep their order, which the reuse key depends on.
        if (!(hrr && entry.first == "FOUT")) list.push_back(entry);
    }
    for (auto& entry : precise_collision_options()) list.push_back(std::move(entry));
    return list;
}

std::vector<PipelineSpec> precise_pipeline_specs(const PipelineSpecInputs& inputs) {
    SpecList list(inputs);
    const bool refined = inputs.levels >= 2;
    list.plain("reduceB", "reduceB");
    list.plain("init", "init", {{"ODD", 1}});
    list.plain("initFlow", "init_flow", {{"ODD", 1}});
    list.step("stepEWall", {{"ODD", 0}});
    list.step("stepOWall", {{"ODD", 1}});
    list.step("stepFastEWall", {{"ODD", 0}, {"OUT", 0}});
    list.step("stepFastOWall", {{"ODD", 1}, {"OUT", 0}});
    list.step("stepAEWall", {{"ODD", 0}, {"ACC", 1}});
    list.step("stepAOWall", {{"ODD", 1}, {"ACC", 1}});
    // The band kernels need both the switch and a second level; with one level the switch has no
    // effect.
    if (refined && switch_one("KESTRUM_LR_FUSE")) add_band_pipelines(list);
    list.plain("faceKE", "faceK", list.tuned({{"ODD", 0}}));
    list.plain("faceKO", "faceK", list.tuned({{"ODD", 1}}));
    list.plain("snapWallE", "snapWall", {{"ODD", 0}});
    list.plain("snapWallO", "snapWall", {{"ODD", 1}});
    list.bulk("bulkE", {{"ODD", 0}});
    list.bulk("bulkO", {{"ODD", 1}});
    list.plain("snapFloorQE", "snapFloorQ", {{"ODD", 0}, {"PASS2", 0}});
    list.plain("snapFloorQO", "snapFloorQ", {{"ODD", 1}, {"PASS2", 1}});
    if (refined) add_refinement_pipelines(list);
    return list.take();
}

// Each spec becomes its label, entry point and bracketed name=value pairs. The values are part of
// the text, so a changed tuning constant or workgroup size gives another key and forces a new
// compilation.
std::string precise_reuse_key(bool ab_variant, const std::vector<PipelineSpec>& specs) {
    std::string listing;
    for (const PipelineSpec& spec : specs) {
        listing += fmt::format("{}:{}(", spec.label, spec.entry_point);
        for (const auto& [name, value] : spec.overrides) listing += fmt::format("{}={};", name, decimal_text(value));
        listing += ')';
    }
    return fmt::format("{} {}", ab_variant ? "true" : "false", listing);
}

}  // namespace kestrum
