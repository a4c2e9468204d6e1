// kestrum-gpu-smoke: the separate solver executable that the window drives over pipes.
#include <string>
#include <vector>

#include "app/sim/separate_solver.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return kestrum::run_separate_solver(args);
}
