// kestrum-geometry: reads a model, checks and places it, plans the tunnel and builds the
// geometry of every refinement level, printing each stage.
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "core/fatal_error.hpp"
#include "geometry_job.hpp"

namespace {

// Turns the command line into a GeometryJob, of which only the model path can be set here, and
// hands it to run_geometry_job. Failures come back either as the error text of the result or as a
// thrown FatalError, which main catches; both go to the standard error with exit status 1.
constexpr std::string_view usage = "usage: kestrum-geometry --stl <model.stl>\n";

int run(int argc, char** argv) {
    kestrum::GeometryJob job;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // A trailing --stl without a value fails this test and is reported as an unknown argument.
        // If the option is repeated, the last path wins.
        if (arg == "--stl" && i + 1 < argc) {
            job.stl_path = argv[++i];
        } else {
            fmt::print(stderr, "kestrum-geometry: unknown argument {}\n{}", arg, usage);
            return 1;
        }
    }
    if (job.stl_path.empty()) {
        fmt::print(stderr, "{}", usage);
        return 1;
    }
    if (auto done = kestrum::run_geometry_job(job); !done) {
        fmt::print(stderr, "kestrum-geometry: {}\n", done.error());
        return 1;
    }
    std::puts("kestrum: the flow solver is not built yet; the run ends after the geometry");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const kestrum::FatalError& e) {
        std::fprintf(stderr, "kestrum-geometry: %s\n", e.what());
        return 1;
    }
}
