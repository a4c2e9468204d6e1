/*
 * Walks the arguments once from left to right, offering each to the flag handler and then, paired
 * with the next word, to the value handler; the first failure ends the walk.
 */
#include "support/bench_options.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace kestrum::bench {

bool read_bench_options(int argc, char** argv, const char* usage, const std::function<bool(std::string_view)>& flag,
                        const std::function<OptionUse(std::string_view, const std::string&)>& valued) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help") {
            std::fputs(usage, stdout);
            std::exit(0);
        }
        // Flags go first so that a bare one does not swallow the next word. An empty handler is
        // skipped, as calling it would throw.
        if (flag && flag(arg)) continue;
        if (i + 1 >= argc) {
            fmt::print(stderr, "{} needs a value\n", arg);
            return false;
        }
        // Advances past the value, so it is not read as an option itself.
        const std::string value = argv[++i];
        try {
            switch (valued(arg, value)) {
                case OptionUse::Taken: break;
                case OptionUse::Unknown: fmt::print(stderr, "unknown option {} {}\n{}", arg, value, usage); return false;
                case OptionUse::Refused: return false;
            }
        } catch (const std::exception&) {
            fmt::print(stderr, "{}: not a number: {}\n", arg, value);
            return false;
        }
    }
    return true;
}

}  // namespace kestrum::bench
