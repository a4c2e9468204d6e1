#include "amr/model_builder.hpp"
