// Entry point of the kestrum executable.
#include <cstdio>
#include <exception>

#include "core/fatal_error.hpp"

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    try {
        std::puts("kestrum: the solver is not built yet");
        return 0;
    } catch (const kestrum::FatalError& e) {
        std::fprintf(stderr, "kestrum: %s\n", e.what());
        return 1;
    }
}
