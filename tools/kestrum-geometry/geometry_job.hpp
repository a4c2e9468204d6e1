#pragma once
// The unattended job of the command line while the flow solver is not yet part of the
// program: read a model, check and place it, plan the tunnel and build the geometry of
// every refinement level, reporting each stage on the console.
#include <expected>
#include <string>

namespace kestrum {

struct GeometryJob {
    std::string stl_path;
    double unit_scale = 1.0;  // metres per model unit
    std::string up_axis = "+z";
    std::string front_axis = "-y";
    double speed_kmh = 100.0;
    double smallest_cell_mm = 40.0;
    unsigned levels = 2;
};

// Runs the job; the error text is the first failure, ready for the console.
std::expected<void, std::string> run_geometry_job(const GeometryJob& job);

}  // namespace kestrum
