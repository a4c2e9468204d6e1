#pragma once
// A level pair small enough for every GPU test: an 8³ parent whose 2³ box at (3, 3, 3) is
// refined into a 6³ level with no face contact.
#include "amr/d3q19_model_amr_gpu.hpp"

namespace kestrum {

inline LevelPairLayout cube_pair() {
    LevelPairLayout layout;
    layout.parent_dims = {8, 8, 8};
    layout.box_lo = {3, 3, 3};
    layout.box_size = {2, 2, 2};
    layout.fine_dims = {6, 6, 6};
    return layout;
}

}  // namespace kestrum
