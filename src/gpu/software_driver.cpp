#include "gpu/software_driver.hpp"

#include <cstdlib>
#include <string>

namespace kestrum::gpu {

void set_software_driver_threads(unsigned threads) {
    setenv("LP_NUM_THREADS", std::to_string(threads).c_str(), 0);
}

}  // namespace kestrum::gpu
