#pragma once
// The refinement margin and downstream factors the command line may change (both 1.0
// otherwise); every single-grid Fast/Mid plan is made with them. Written by the main
// thread while it reads the command line, read by the threads that build runs.
namespace kestrum {

double refinement_margin_factor();
void set_refinement_margin_factor(double factor);

double refinement_downstream_factor();
void set_refinement_downstream_factor(double factor);

}  // namespace kestrum
