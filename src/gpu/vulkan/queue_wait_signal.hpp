#pragma once
// Timeline-semaphore waits and signals queued for a native queue's next submission, so
// that two queues can order their work on shared buffers.
//
// Entries go to whichever submission on that VkQueue comes next, from any thread and any
// interface device on it, internal ones (queued buffer writes flushed by a map or by
// on_submitted_work_done) included. Add them right before your own Queue::submit and let
// no other submission on the queue come between. A submission of no command buffers
// still waits and signals.
#include <vulkan/vulkan.h>

#include <cstdint>

#include "gpu/queue.hpp"

namespace kestrum::gpu {

// The next submission waits, before all of its commands, until `semaphore` (a timeline
// semaphore, not owned) reaches `value`.
void add_wait_semaphore(const Queue& queue, VkSemaphore semaphore, std::uint64_t value);

// The next submission sets `semaphore` (a timeline semaphore, not owned) to `value` when
// it has finished.
void add_signal_semaphore(const Queue& queue, VkSemaphore semaphore, std::uint64_t value);

}  // namespace kestrum::gpu
