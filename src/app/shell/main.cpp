// Entry point of the kestrum executable.
#include <cstdio>
#include <exception>
#include <string_view>

#include <fmt/format.h>

#include "app/shell/geometry_job.hpp"
#include "core/fatal_error.hpp"
#include "refine/prefetch_stock.hpp"

namespace {

constexpr std::string_view usage = "usage: kestrum --stl <model.stl>\n";

int run(int argc, char** argv) {
    kestrum::GeometryJob job;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--stl" && i + 1 < argc) {
            job.stl_path = argv[++i];
        } else {
            fmt::print(stderr, "kestrum: unknown argument {}\n{}", arg, usage);
            return 1;
        }
    }
    if (job.stl_path.empty()) {
        fmt::print(stderr, "{}", usage);
        return 1;
    }
    if (auto done = kestrum::run_geometry_job(job); !done) {
        fmt::print(stderr, "kestrum: {}\n", done.error());
        return 1;
    }
    std::puts("kestrum: the flow solver is not built yet; the run ends after the geometry");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int code = 1;
    try {
        code = run(argc, argv);
    } catch (const kestrum::FatalError& e) {
        std::fprintf(stderr, "kestrum: %s\n", e.what());
    }
    // Positions moved to files while the process ran leave with it.
    kestrum::shut_down_prefetch_stock();
    return code;
}
