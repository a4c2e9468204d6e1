// Linked into every test program: the start-up splash would cover the middle of the view in
// the frames the tests draw, read back and click, so every test process and every program it
// starts runs without it. A value the runner set already is kept; the splash's own tests
// lift it while they run.
#include <cstdlib>

namespace {

[[maybe_unused]] const bool splash_off = [] {
    ::setenv("KESTRUM_NO_SPLASH", "1", 0);
    return true;
}();

}  // namespace
