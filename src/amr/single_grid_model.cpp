#include "amr/single_grid_model.hpp"
