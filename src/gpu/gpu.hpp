#pragma once
// The whole GPU interface in one include.
//
// A WebGPU-shaped interface over Vulkan 1.2. The rules a caller relies on:
// - Handles are shared references; copies name one object, and an object lives
//   as long as a handle or unfinished GPU work uses it.
// - Creation never fails with an exception: a bad request gives an invalid object
//   and an error in the calling thread's innermost error scope of the matching
//   filter (Validation, OutOfMemory, Internal), or else the uncaptured-error
//   callback. Using an invalid object is itself a validation error.
// - Commands run in recording and submission order, each seeing the writes of
//   those before it; Queue::write_buffer lands before the next submission.
// - Callbacks (buffer maps, work done) run inside Device::poll on the polling
//   thread; poll with Maintain::wait() or wait_for(index) to block.
// - Devices, queues and object creation may be used from several threads at
//   once; command encoders and passes belong to one thread.
// - A device made without a feature (shader-f16, timestamps) behaves as if the
//   adapter lacked it.
// - Drawing keeps WebGPU's conventions: clip-space y points up, depth runs 0..1,
//   FrontFace::Ccw means counter-clockwise on the screen; sRGB targets encode what
//   is written and blend in linear values, while copies move the stored bytes.
#include "gpu/binding.hpp"
#include "gpu/buffer.hpp"
#include "gpu/command_encoder.hpp"
#include "gpu/compute_pipeline.hpp"
#include "gpu/device.hpp"
#include "gpu/instance.hpp"
#include "gpu/pipeline_cache.hpp"
#include "gpu/query_set.hpp"
#include "gpu/render_pass.hpp"
#include "gpu/render_pipeline.hpp"
#include "gpu/surface.hpp"
#include "gpu/texture.hpp"
#include "gpu/queue.hpp"
#include "gpu/shader_module.hpp"
#include "gpu/types.hpp"
