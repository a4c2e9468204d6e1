/*
 * Validates compute, copy, clear and query commands and records them into a Vulkan command buffer.
 * The encoder and its pass handles share one EncoderImpl, which holds the open pass, the first
 * error, the objects to keep alive and whether the next command needs a barrier. Misuse does not
 * throw: the error is stored, finish() reports it, and the resulting command buffer carries it. A
 * pass must be ended before encoder-level commands resume, and finish() hands the recording over
 * and closes the encoder.
 */
#include "gpu/command_encoder.hpp"

#include <fmt/format.h>

#include "gpu/device.hpp"
#include "gpu/instance.hpp"
#include "gpu/vulkan/vulkan_state.hpp"

namespace kestrum::gpu {

namespace detail {



// Only the first message is kept, since later failures are often consequences of it. Nothing is
// reported here; finish() does that once.
void EncoderImpl::fail(std::string message) {
    if (!error) error = std::move(message);
}

// Holds a reference so the object outlives the recording that uses it. Only an immediate repeat is
// skipped, which is cheap, so the list can contain the same object more than once.
void EncoderImpl::keep(std::shared_ptr<void> object) {
    if (!recording.keep_alive.empty() && recording.keep_alive.back() == object) return;
    recording.keep_alive.push_back(std::move(object));
}

// used_buffers stores raw pointers, which stay valid because keep() stores an owning reference
// beside them. As in keep(), only consecutive duplicates are dropped.
void EncoderImpl::use_buffer(const std::shared_ptr<BufferImpl>& buffer) {
    if (!recording.used_buffers.empty() && recording.used_buffers.back() == buffer.get()) return;
    keep(buffer);
    recording.used_buffers.push_back(buffer.get());
}

// Commands that write set the flag and the next command that needs ordering pays for the barrier.
// Two copies in a row therefore get one barrier between them, and none is recorded after the last
// for this purpose.
void EncoderImpl::barrier_if_needed() {
    if (!barrier_needed) return;
    record_global_barrier(cb.buffer);
    barrier_needed = false;
}

// Accepts a null group and reports it as invalid with an empty name. The index check also bounds
// how far set_bind_group grows its group list: with a limit of 4, index 3 passes and 4 does not.
std::optional<std::string> bind_group_error(const EncoderImpl& e, uint32_t index, const BindGroupImpl* g) {
    if (index >= e.core->limits.max_bind_groups)
        return fmt::format("bind group index {} is not below the limit of {}", index, e.core->limits.max_bind_groups);
    if (!g || !g->valid) return fmt::format("bind group \"{}\" is invalid", g ? g->label : std::string());
    if (g->core != e.core) return fmt::format("bind group \"{}\" belongs to another device", g->label);
    return std::nullopt;
}

// Checks at draw or dispatch time that what is bound suits the pipeline. Only groups the pipeline
// uses are examined, so unused slots may be empty or hold an incompatible group.
std::optional<std::string> bound_groups_error(const PipelineLayoutImpl& layout, const std::vector<uint32_t>& used_groups,
                                              const std::vector<DispatchSizeCheck>& size_checks,
                                              const std::string& label,
                                              const std::vector<std::shared_ptr<BindGroupImpl>>& groups) {
    for (uint32_t g : used_groups) {
        if (g >= groups.size() || !groups[g])
            return fmt::format("\"{}\" needs bind group {}, which is not set", label, g);
        if (!layouts_compatible(*groups[g]->layout, *layout.groups[g]))
            return fmt::format("bind group \"{}\" at index {} does not match the layout of \"{}\"", groups[g]->label,
                               g, label);
    }
    // Groups are indexed here without a null test, so every size check must name a group listed in
    // used_groups, which the loop above has verified. A binding of 64 bytes fails against a
    // minimum of 80.
    for (const auto& c : size_checks) {
        const uint64_t bound = groups[c.group]->bound_sizes[c.entry_index];
        if (bound < c.min_size)
            return fmt::format("binding {} of group {} binds {} bytes, less than \"{}\" needs ({})", c.binding,
                               c.group, bound, label, c.min_size);
    }
    return std::nullopt;
}

BindGroupLayout group_layout_of(const std::shared_ptr<DeviceCore>& core,
                                const std::shared_ptr<PipelineLayoutImpl>& layout, const std::string& label,
                                uint32_t index) {
    // Hands out the pipeline's own layout object, so repeated calls for the same index return
    // handles that compare equal. Each failed lookup makes a new object instead.
    if (layout && index < layout->groups.size()) return BindGroupLayout(layout->groups[index]);
    // Out of range or an invalid pipeline: an invalid layout, which bind group
    // creation reports.
    auto invalid = std::make_shared<BindGroupLayoutImpl>();
    invalid->core = core;
    invalid->label = fmt::format("group {} of \"{}\"", index, label);
    return BindGroupLayout(invalid);
}

}  // namespace detail

namespace {

using detail::EncoderImpl;

// False (after noting why) when the encoder cannot take a command now.
bool open_for_commands(EncoderImpl& e, bool in_pass) {
    // A finished encoder has already delivered its stored error, so this misuse is reported to the
    // device directly rather than noted with fail().
    if (e.finished) {
        e.state->report(ErrorFilter::Validation,
                        fmt::format("Command encoder \"{}\" is used after finish()", e.label));
        return false;
    }
    if (in_pass && !e.pass) {
        e.fail("a pass command came after the pass ended");
        return false;
    }
    if (!in_pass && e.pass) {
        e.fail(fmt::format("an encoder command came while compute pass \"{}\" was open", e.pass->label));
        return false;
    }
    if (e.render) {
        e.fail(fmt::format("a command outside render pass \"{}\" came while it was open", e.render->label));
        return false;
    }
    // Without a command buffer there is nothing to record into. Creation has already noted that
    // failure, so the command is dropped silently.
    return e.cb.buffer != VK_NULL_HANDLE;
}

// Returns why a buffer cannot be used for a command, or nothing. Callers rely on it to rule out a
// null implementation before they dereference one.
std::optional<std::string> buffer_error(const EncoderImpl& e, const Buffer& b, uint32_t usage, const char* usage_name) {
    const auto& impl = b.impl();
    if (!impl || !impl->valid) return fmt::format("buffer \"{}\" is invalid", impl ? impl->label : std::string());
    if (impl->core != e.core) return fmt::format("buffer \"{}\" belongs to another device", impl->label);
    if (!(impl->usage & usage)) return fmt::format("buffer \"{}\" lacks the {} usage", impl->label, usage_name);
    return std::nullopt;
}

// The required feature is passed in because timestamps at pass boundaries, inside passes and
// between passes are each enabled separately. Indices count from zero, so query 8 of a set of 8 is
// refused.
std::optional<std::string> query_error(const EncoderImpl& e, const QuerySet& q, uint32_t index, Feature feature) {
    if (!e.core->features.contains(feature))
        return fmt::format("timestamp writes here need the {} feature", feature_name(feature));
    const auto& impl = q.impl();
    if (!impl || !impl->valid) return "the query set is invalid";
    if (impl->core != e.core) return fmt::format("query set \"{}\" belongs to another device", impl->label);
    if (index >= impl->count)
        return fmt::format("query {} is outside query set \"{}\" of {} queries", index, impl->label, impl->count);
    return std::nullopt;
}

void record_timestamp(EncoderImpl& e, const std::shared_ptr<detail::QuerySetImpl>& q, uint32_t index) {
    e.keep(q);
    // Vulkan requires a query to be reset before it is written again. Any earlier value in this
    // slot is lost when the reset executes.
    vkCmdResetQueryPool(e.cb.buffer, q->pool, index, 1);
    // Bottom of pipe: the moment all earlier commands have finished.
    vkCmdWriteTimestamp(e.cb.buffer, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, q->pool, index);
    // Remembered so that a later resolve in this same encoder knows the query has a value coming.
    e.recording.query_writes.push_back({q, index});
}

bool written_before(const EncoderImpl& e, const detail::QuerySetImpl& q, uint32_t index) {
    for (const auto& w : e.recording.query_writes)
        if (w.set.get() == &q && w.index == index) return true;
    return false;
}

}  // namespace

// Always returns an encoder. If no command buffer could be acquired, the error is reported at
// once, later commands do nothing, and finish() produces a command buffer carrying the error.
CommandEncoder Device::create_command_encoder(const CommandEncoderDescriptor& d) const {
    auto e = std::make_shared<EncoderImpl>();
    e->state = state_;
    e->core = state_->core;
    e->label = d.label;
    e->cb = state_->core->acquire_command_buffer();
    if (e->cb.buffer == VK_NULL_HANDLE) {
        e->fail("out of memory: no command buffer could be made");
        state_->report(ErrorFilter::OutOfMemory,
                       fmt::format("Out of memory: command encoder \"{}\" got no command buffer", d.label));
    } else {
        detail::begin_command_buffer(e->cb.buffer);
    }
    return CommandEncoder(e);
}

ComputePassEncoder CommandEncoder::begin_compute_pass(const ComputePassDescriptor& d) {
    auto& e = *impl_;
    if (!open_for_commands(e, false)) {
        // Keep later pass calls harmless: they find no open pass and only note it.
        return ComputePassEncoder(impl_);
    }
    detail::PassState pass;
    pass.label = d.label;
    if (d.timestamp_writes) {
        const auto& t = *d.timestamp_writes;
        // Both indices are checked before anything is recorded or the pass is opened, so a bad end
        // index is caught here rather than in end(). Either index may be absent.
        for (auto index : {t.beginning_of_pass_write_index, t.end_of_pass_write_index}) {
            if (!index) continue;
            if (auto why = query_error(e, t.query_set, *index, Feature::TimestampQuery)) {
                e.fail(fmt::format("compute pass \"{}\": {}", d.label, *why));
                return ComputePassEncoder(impl_);
            }
        }
        // The end write would reset the query and destroy the beginning's value. The first
        // condition keeps two absent indices from counting as equal.
        if (t.beginning_of_pass_write_index && t.beginning_of_pass_write_index == t.end_of_pass_write_index) {
            e.fail(fmt::format("compute pass \"{}\" writes its beginning and end to one query", d.label));
            return ComputePassEncoder(impl_);
        }
        pass.timestamps = t;
    }
    e.pass = std::move(pass);
    if (e.pass->timestamps && e.pass->timestamps->beginning_of_pass_write_index) {
        // Placing the outstanding barrier before the timestamp keeps it out of the span being
        // measured; otherwise the pass's first dispatch would record it.
        e.barrier_if_needed();
        record_timestamp(e, e.pass->timestamps->query_set.impl(), *e.pass->timestamps->beginning_of_pass_write_index);
    }
    return ComputePassEncoder(impl_);
}

void ComputePassEncoder::set_pipeline(const ComputePipeline& pipeline) {
    auto& e = *enc_;
    if (!open_for_commands(e, true)) return;
    const auto& p = pipeline.impl();
    if (!p || !p->valid) return e.fail(fmt::format("compute pipeline \"{}\" is invalid", p ? p->label : std::string()));
    if (p->core != e.core) return e.fail(fmt::format("compute pipeline \"{}\" belongs to another device", p->label));
    e.keep(p);
    e.pass->pipeline = p;
    // Groups set earlier stay in the pass, but they must be bound again through the new pipeline's
    // layout.
    e.pass->bindings_dirty = true;
    vkCmdBindPipeline(e.cb.buffer, VK_PIPELINE_BIND_POINT_COMPUTE, p->pipeline);
}

// Only stores the group. Binding descriptor sets in Vulkan needs a pipeline layout, which may not
// be known yet, so dispatch_workgroups does the binding. This lets pipeline and groups be set in
// either order.
void ComputePassEncoder::set_bind_group(uint32_t index, const BindGroup& group) {
    auto& e = *enc_;
    if (!open_for_commands(e, true)) return;
    const auto& g = group.impl();
    if (auto why = detail::bind_group_error(e, index, g.get())) return e.fail(*why);
    e.keep(g);
    for (const auto& b : g->buffers) e.use_buffer(b);
    // Slots skipped over become null: setting index 2 first leaves 0 and 1 empty, which the
    // dispatch check treats as not set.
    if (e.pass->groups.size() <= index) e.pass->groups.resize(index + 1);
    e.pass->groups[index] = g;
    e.pass->bindings_dirty = true;
}

void ComputePassEncoder::dispatch_workgroups(uint32_t x, uint32_t y, uint32_t z) {
    auto& e = *enc_;
    if (!open_for_commands(e, true)) return;
    auto& pass = *e.pass;
    if (!pass.pipeline) return e.fail(fmt::format("compute pass \"{}\" dispatches without a pipeline", pass.label));
    const uint32_t max = e.core->limits.max_compute_workgroups_per_dimension;
    // The limit itself is allowed; only larger counts fail.
    if (x > max || y > max || z > max)
        return e.fail(fmt::format("dispatch ({}, {}, {}) of \"{}\" is above the limit of {} workgroups per dimension",
                                  x, y, z, pass.pipeline->label, max));
    const auto& layout = *pass.pipeline->layout;
    if (auto why = detail::bound_groups_error(layout, pass.pipeline->used_groups, pass.pipeline->size_checks,
                                              pass.pipeline->label, pass.groups))
        return e.fail(*why);
    if (e.error) return;  // nothing more is recorded into an encoder that has failed
    if (pass.bindings_dirty) {
        // One set per call because the used indices need not be consecutive, for example groups 0
        // and 2. The flag spares repeated dispatches with unchanged state from binding again.
        for (uint32_t g : pass.pipeline->used_groups)
            vkCmdBindDescriptorSets(e.cb.buffer, VK_PIPELINE_BIND_POINT_COMPUTE, layout.layout, g, 1,
                                    &pass.groups[g]->set, 0, nullptr);
        pass.bindings_dirty = false;
    }
    // An empty dispatch is still validated like any other, but it records no work and so does not
    // ask for a barrier.
    if (x == 0 || y == 0 || z == 0) return;
    e.barrier_if_needed();
    vkCmdDispatch(e.cb.buffer, x, y, z);
    // Every dispatch is assumed to have written something, since shader writes are not tracked
    // here.
    e.barrier_needed = true;
}

void ComputePassEncoder::write_timestamp(const QuerySet& query_set, uint32_t index) {
    auto& e = *enc_;
    if (!open_for_commands(e, true)) return;
    if (auto why = query_error(e, query_set, index, Feature::TimestampQueryInsidePasses)) return e.fail(*why);
    record_timestamp(e, query_set.impl(), index);
}

void ComputePassEncoder::end() {
    auto& e = *enc_;
    if (!open_for_commands(e, true)) return;
    // Written while the pass is still open, because the query set and index live in the pass state
    // that the reset discards. After the reset, encoder-level commands are accepted again.
    if (e.pass->timestamps && e.pass->timestamps->end_of_pass_write_index)
        record_timestamp(e, e.pass->timestamps->query_set.impl(), *e.pass->timestamps->end_of_pass_write_index);
    e.pass.reset();
}

void CommandEncoder::copy_buffer_to_buffer(const Buffer& source, uint64_t source_offset, const Buffer& destination,
                                           uint64_t destination_offset, uint64_t size) {
    auto& e = *impl_;
    if (!open_for_commands(e, false)) return;
    if (auto why = buffer_error(e, source, BufferUsage::COPY_SRC, "COPY_SRC")) return e.fail(*why);
    if (auto why = buffer_error(e, destination, BufferUsage::COPY_DST, "COPY_DST")) return e.fail(*why);
    const auto& src = source.impl();
    const auto& dst = destination.impl();
    // Vulkan does not allow overlapping regions within one copy; this rule is stricter and refuses
    // the same buffer even for separate regions.
    if (src == dst) return e.fail(fmt::format("buffer \"{}\" is copied onto itself", src->label));
    if (source_offset % 4 || destination_offset % 4 || size % 4)
        return e.fail("copy offsets and size must be multiples of 4");
    // Comparing the size with the space left avoids adding offset and size, which could overflow.
    // For a 64-byte source, offset 48 leaves 16 bytes, so a 32-byte copy fails. The destination
    // check works the same way.
    if (source_offset > src->size || size > src->size - source_offset)
        return e.fail(fmt::format("a copy of {} bytes at offset {} reads past the end of \"{}\" ({} bytes)", size,
                                  source_offset, src->label, src->size));
    if (destination_offset > dst->size || size > dst->size - destination_offset)
        return e.fail(fmt::format("a copy of {} bytes at offset {} writes past the end of \"{}\" ({} bytes)", size,
                                  destination_offset, dst->label, dst->size));
    // Both buffers are registered before the empty copy returns, so even a zero-byte copy counts
    // as using them.
    e.use_buffer(src);
    e.use_buffer(dst);
    if (size == 0) return;
    e.barrier_if_needed();
    const VkBufferCopy region{source_offset, destination_offset, size};
    vkCmdCopyBuffer(e.cb.buffer, src->buffer, dst->buffer, 1, &region);
    e.barrier_needed = true;
}

void CommandEncoder::clear_buffer(const Buffer& buffer, uint64_t offset, std::optional<uint64_t> size) {
    auto& e = *impl_;
    if (!open_for_commands(e, false)) return;
    if (auto why = buffer_error(e, buffer, BufferUsage::COPY_DST, "COPY_DST")) return e.fail(*why);
    const auto& b = buffer.impl();
    if (offset > b->size) return e.fail(fmt::format("clear offset {} lies past the end of \"{}\"", offset, b->label));
    // Without a size the clear runs to the end of the buffer. The multiple-of-4 rule applies to
    // that derived size too, so clearing a whole 10-byte buffer this way is refused.
    const uint64_t n = size.value_or(b->size - offset);
    if (offset % 4 || n % 4) return e.fail("clear offset and size must be multiples of 4");
    if (n > b->size - offset)
        return e.fail(fmt::format("a clear of {} bytes at offset {} runs past the end of \"{}\"", n, offset, b->label));
    e.use_buffer(b);
    if (n == 0) return;
    e.barrier_if_needed();
    vkCmdFillBuffer(e.cb.buffer, b->buffer, offset, n, 0);
    e.barrier_needed = true;
}

void CommandEncoder::write_timestamp(const QuerySet& query_set, uint32_t index) {
    auto& e = *impl_;
    if (!open_for_commands(e, false)) return;
    if (auto why = query_error(e, query_set, index, Feature::TimestampQueryInsideEncoders)) return e.fail(*why);
    record_timestamp(e, query_set.impl(), index);
}

void CommandEncoder::resolve_query_set(const QuerySet& query_set, uint32_t first_query, uint32_t query_count,
                                       const Buffer& destination, uint64_t destination_offset) {
    auto& e = *impl_;
    if (!open_for_commands(e, false)) return;
    const auto& q = query_set.impl();
    if (!q || !q->valid) return e.fail("the query set to resolve is invalid");
    if (q->core != e.core) return e.fail(fmt::format("query set \"{}\" belongs to another device", q->label));
    if (auto why = buffer_error(e, destination, BufferUsage::QUERY_RESOLVE, "QUERY_RESOLVE")) return e.fail(*why);
    const auto& dst = destination.impl();
    // Widened to 64 bits so the sum cannot wrap: query 4294967295 plus a count of 2 would become 1
    // in 32 bits and pass the test.
    if (uint64_t{first_query} + query_count > q->count)
        return e.fail(fmt::format("queries {}..{} lie outside query set \"{}\" of {}", first_query,
                                  uint64_t{first_query} + query_count, q->label, q->count));
    if (destination_offset % 256) return e.fail("a query resolve offset must be a multiple of 256");
    // Each query resolves to one 64-bit value, so consecutive results lie 8 bytes apart.
    const uint64_t bytes = uint64_t{query_count} * 8;
    if (destination_offset > dst->size || bytes > dst->size - destination_offset)
        return e.fail(fmt::format("{} resolved queries do not fit in \"{}\" at offset {}", query_count, dst->label,
                                  destination_offset));
    e.keep(q);
    e.use_buffer(dst);
    if (query_count == 0) return;
    e.barrier_if_needed();
    // A query no command has written resolves to 0; asking the driver to wait for
    // it would wait for ever.
    std::vector<uint8_t> available(query_count);
    {
        // The lock covers the set's own record of written queries. Timestamps recorded earlier in
        // this encoder are looked up separately.
        std::lock_guard lock(q->mutex);
        for (uint32_t i = 0; i < query_count; ++i)
            available[i] = q->written[first_query + i] || written_before(e, *q, first_query + i);
    }
    // Walks the queries in runs of equal availability so that each run takes a single command.
    // With flags 1, 1, 0, 1 and destination offset 256, it copies two results to 256, fills 8
    // bytes at 272 and copies one result to 280.
    uint32_t i = 0;
    while (i < query_count) {
        uint32_t j = i;
        while (j < query_count && available[j] == available[i]) ++j;
        const uint64_t at = destination_offset + uint64_t{i} * 8;
        if (available[i]) {
            vkCmdCopyQueryPoolResults(e.cb.buffer, q->pool, first_query + i, j - i, dst->buffer, at, 8,
                                      VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
        } else {
            vkCmdFillBuffer(e.cb.buffer, dst->buffer, at, uint64_t{j - i} * 8, 0);
        }
        i = j;
    }
    // A single flag after the loop is enough, because the runs write separate parts of the
    // destination and need no barrier between them.
    e.barrier_needed = true;
}

// Ends recording and moves the result into a new command buffer. On any failure the returned
// object carries the error text instead of a recording. An empty descriptor label falls back to
// the encoder's own.
CommandBuffer CommandEncoder::finish(const CommandBufferDescriptor& d) {
    auto& e = *impl_;
    auto out = std::make_shared<detail::CommandBufferImpl>();
    out->state = e.state;
    out->label = d.label.empty() ? e.label : d.label;
    if (e.finished) {
        e.state->report(ErrorFilter::Validation, fmt::format("Command encoder \"{}\" was finished twice", e.label));
        out->error = "its encoder was finished twice";
        return CommandBuffer(out);
    }
    // Set before the remaining checks so that a failed finish also closes the encoder; a second
    // call takes the branch above.
    e.finished = true;
    if (e.pass) e.fail(fmt::format("compute pass \"{}\" was never ended", e.pass->label));
    if (e.render) {
        e.fail(fmt::format("render pass \"{}\" was never ended", e.render->label));
        // Vulkan does not allow a command buffer to be ended inside a render pass, so one that was
        // begun is closed even though the encoder has failed.
        if (e.render->begun) vkCmdEndRenderPass(e.cb.buffer);
        e.render.reset();
    }
    if (e.cb.buffer != VK_NULL_HANDLE) {
        // Must be the last command, after everything it has to cover and before the command buffer
        // is ended, since nothing can be recorded afterwards.
        detail::record_host_barrier(e.cb.buffer);
        if (vkEndCommandBuffer(e.cb.buffer) != VK_SUCCESS) e.fail("the driver could not end the command buffer");
    }
    if (e.error) {
        // The single place where errors noted by fail() reach the device, so an encoder with
        // several mistakes reports only the first.
        e.state->report(ErrorFilter::Validation, fmt::format("Command encoder \"{}\" is invalid: {}", e.label, *e.error));
        out->error = e.error;
        return CommandBuffer(out);
    }
    out->cb = e.cb;
    // Clearing the encoder's copy leaves the returned object as the only one of the two that
    // refers to the Vulkan command buffer. The recording moves along with it, including the
    // references that keep its objects alive.
    e.cb = {};
    out->recording = std::move(e.recording);
    return CommandBuffer(out);
}

}  // namespace kestrum::gpu
