#pragma once
// The whole GPU interface in one include.
#include "gpu/binding.hpp"
#include "gpu/buffer.hpp"
#include "gpu/command_encoder.hpp"
#include "gpu/compute_pipeline.hpp"
#include "gpu/device.hpp"
#include "gpu/instance.hpp"
#include "gpu/pipeline_cache.hpp"
#include "gpu/query_set.hpp"
#include "gpu/queue.hpp"
#include "gpu/shader_module.hpp"
#include "gpu/types.hpp"
