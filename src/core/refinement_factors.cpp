/*
 * Holds each factor in an atomic of its own, so a reader gets a whole value without a lock, though
 * not a matched pair of the two.
 */
#include "core/refinement_factors.hpp"

#include <atomic>

namespace kestrum {

namespace {
std::atomic<double> margin_factor{1.0};
std::atomic<double> downstream_factor{1.0};
}  // namespace

double refinement_margin_factor() { return margin_factor.load(); }
void set_refinement_margin_factor(double factor) { margin_factor.store(factor); }

double refinement_downstream_factor() { return downstream_factor.load(); }
void set_refinement_downstream_factor(double factor) { downstream_factor.store(factor); }

}  // namespace kestrum
