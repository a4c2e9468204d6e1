#pragma once
// The sample cube run that the solver-thread tests drive: the test device, one-device GPU
// set, the cube's settings and a counter of console lines.
#include <memory>
#include <stdexcept>
#include <string>

#include "app/shell/gpu_devices.hpp"
#include "app/shell/settings.hpp"
#include "geometry/mesh/mesh_file.hpp"
#include "support/gpu_test_device.hpp"
#include "shared/fixture_paths.hpp"

namespace kestrum::test {

inline const TestGpu& shared_gpu() {
    static const TestGpu gpu = [] {
        auto opened = open_test_device();
        if (!opened) throw std::runtime_error("no test device: " + opened.error().message);
        return std::move(*opened);
    }();
    return gpu;
}

// The sample cube of 1 m in the default tunnel (floor on, half model) with seven cells
// across the metre of reference length: some 40,000 cells, no refinement levels.
inline Settings cube_settings() {
    Settings settings;
    settings.solver_mode.set("fast");
    settings.unit.set("1");
    settings.cell_levels.set("0");
    settings.cell_min = 150.0;
    return settings;
}

inline std::shared_ptr<const GpuDevices> one_device() {
    auto devices = std::make_shared<GpuDevices>();
    devices->view_device = shared_gpu().device;
    devices->view_queue = shared_gpu().queue;
    devices->adapter = shared_gpu().adapter;
    return devices;
}

inline std::string cube_path() { return kestrum::test::assets_dir() + "/cube.stl"; }

// The sample cube, read once and shared.
inline std::shared_ptr<const TriangleMesh> cube_mesh() {
    static const std::shared_ptr<const TriangleMesh> mesh = [] {
        auto read = read_stl_file(cube_path());
        if (!read) throw std::runtime_error(std::string(message(read.error())));
        return std::make_shared<const TriangleMesh>(std::move(*read));
    }();
    return mesh;
}

inline int count_of(const std::string& text, const std::string& piece) {
    int count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
    return count;
}

}  // namespace kestrum::test
