#include "amr/build_ahead.hpp"

#include "core/prepare_timing.hpp"
