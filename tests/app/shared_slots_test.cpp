// The two-device shared slots: the publish and read bookkeeping on fake counters, the
// memory-type choice, and the slots on a test pair of interface devices over one VkDevice,
// where the view's and the solver's queue are the driver's one queue.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/window_device_pair.hpp"
#include "app/sim/dual_device.hpp"
#include "app/sim/field_publication.hpp"
#include "gpu/readback.hpp"
#include "gpu/vulkan/native_access.hpp"
#include "gpu/vulkan/queue_wait_signal.hpp"
#include "lbm/flow_handover.hpp"
#include "gpu/native_test_helpers.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum {
namespace {

// ---- bookkeeping on fake counters ----------------------------------------------------

// The solver's and the view's sides of the protocol over two plain counters: the GPU
// "finishes" a publication when the test says so.
struct FakeSlots {
    SlotProtocol protocol;
    // Stands in for the value the publish timeline has reached: a publication counts as finished
    // once this is at least its value.
    std::uint64_t publish_signal = 0;
    // Every plan in order, kept so that a test can check at the end that the values rise without
    // gaps.
    std::vector<PublishPlan> plans;

    // Settles the previous publication before planning the next, because the plan picks its target
    // from the current copy. With copy 0 pending at value 1, the counter goes to 1, copy 0 becomes
    // current, and the new plan gets copy 1 and value 2.
    PublishPlan publish(std::uint64_t step) {
        if (auto previous = std::exchange(protocol.pending, std::nullopt)) {
            // The max keeps the counter from ever going back, as a real timeline cannot, if the
            // publication had already been finished.
            publish_signal = std::max(publish_signal, previous->value);  // the CPU wait
            promote_finished(protocol, *previous);
        }
        const PublishPlan plan = plan_publish(protocol);
        protocol.pending = SlotPublication{plan.target, step, plan.value};
        plans.push_back(plan);
        return plan;
    }
    // Raises the counter only. The publication stays pending until the next acquire() or publish()
    // notices the new value and makes it current.
    void finish_pending() {
        if (protocol.pending) publish_signal = protocol.pending->value;
    }
    std::optional<ReadGrant> acquire() {
        // The finished value is passed as a callback returning an optional, which leaves room for
        // a counter read that fails; this fake always delivers a value.
        return grant_read(protocol, [this] { return std::optional<std::uint64_t>(publish_signal); });
    }
    // Clears the active flag only. The ticket recorded for the copy stays, so a later publish into
    // that copy can still be told to wait for it.
    void unlock() { protocol.reader_active = false; }
};

// A wait ticket of 0 means no reader has to be waited for. Nothing is current after the first
// publish, since its copy becomes current only once it is known to have finished.
TEST(SlotProtocol, FirstPublishTargetsCopyZeroWithoutWaitAndTheSecondWaitsForIt) {
    FakeSlots slots;
    const PublishPlan first = slots.publish(0);
    EXPECT_EQ(first.target, 0u);
    EXPECT_EQ(first.wait_ticket, 0u);
    EXPECT_EQ(first.value, 1u);
    EXPECT_FALSE(slots.protocol.current.has_value());

    const PublishPlan second = slots.publish(32);
    EXPECT_EQ(slots.publish_signal, 1u) << "the second publish waits for the first";
    ASSERT_TRUE(slots.protocol.current.has_value());
    EXPECT_EQ(slots.protocol.current->copy, 0u);
    EXPECT_EQ(second.target, 1u);
    EXPECT_EQ(second.value, 2u);
}

// Two separate reasons for a refusal are checked: no finished publication, and a reader still
// active. A refusal must change nothing, so the pending publication is still there to be granted
// later.
TEST(SlotProtocol, NoGrantBeforeAFinishedPublicationOrWhileAReaderIsActive) {
    FakeSlots slots;
    EXPECT_FALSE(slots.acquire().has_value()) << "nothing published";
    slots.publish(0);
    EXPECT_FALSE(slots.acquire().has_value()) << "the copy has not finished";
    EXPECT_TRUE(slots.protocol.pending.has_value());

    slots.finish_pending();
    auto grant = slots.acquire();
    ASSERT_TRUE(grant.has_value());
    EXPECT_EQ(grant->publication.copy, 0u);
    EXPECT_TRUE(grant->changed);
    EXPECT_FALSE(slots.acquire().has_value()) << "a guard is out";
    slots.unlock();
    auto again = slots.acquire();
    ASSERT_TRUE(again.has_value());
    // A repeated grant on one publication still gets a fresh ticket, since each read needs its own
    // value to signal when it ends.
    EXPECT_FALSE(again->changed) << "the same publication as the previous frame";
    EXPECT_GT(again->ticket, grant->ticket);
}

// Shows the one case where the solver must wait for the view: with two copies, the publisher can
// come round to the copy a slow frame is still reading.
TEST(SlotProtocol, APublishIntoACopyUnderAGuardWaitsForThatGuardsTicket) {
    FakeSlots slots;
    slots.publish(0);
    slots.finish_pending();
    slots.publish(32);  // copy 1, not finished yet
    auto guard = slots.acquire();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(guard->publication.copy, 0u) << "copy 1 has not finished";
    // The publisher's own wait makes copy 1 current, so the next copy goes into copy 0,
    // which the guard still reads.
    const PublishPlan third = slots.publish(64);
    EXPECT_EQ(third.target, 0u);
    EXPECT_EQ(third.wait_ticket, guard->ticket);
}

// Replays a fixed mix of operations and checks the invariants after every one, so a broken rule is
// reported at the step that broke it.
TEST(SlotProtocol, TicketsAndPublishValuesOnlyIncreaseAndNoPublishTargetsTheCurrentCopy) {
    FakeSlots slots;
    std::uint64_t last_ticket = 0;
    // A frame rhythm against the solver's: publishes between frames, frames that see a
    // finished copy or not, guards held across publishes.
    const std::string script = "PFAUPAPUFAUPPFAUAPUAPFPU";
    std::uint64_t step = 0;
    std::optional<ReadGrant> held;
    // P publishes, F finishes the pending copy, A asks for a read and U releases it. The early run
    // "PAP" takes a guard on copy 0 and then publishes twice round to that same copy while the
    // guard is out.
    for (const char op : script) {
        SCOPED_TRACE(op);
        if (op == 'P') {
            const PublishPlan plan = slots.publish(step += 32);
            if (slots.protocol.current) {
                EXPECT_NE(plan.target, slots.protocol.current->copy);
            }
            // Checked only while a guard is held; after U the held grant is forgotten, although
            // its ticket may still appear in a later plan.
            if (held && held->publication.copy == plan.target) {
                EXPECT_EQ(plan.wait_ticket, held->ticket);
            }
        } else if (op == 'F') {
            slots.finish_pending();
        } else if (op == 'A') {
            auto grant = slots.acquire();
            if (grant) {
                EXPECT_GT(grant->ticket, last_ticket);
                last_ticket = grant->ticket;
                held = grant;
            }
        } else {
            slots.unlock();
            held.reset();
        }
        // A recorded ticket above the counter would be one never handed out, and a publish waiting
        // for it would have nothing to signal it.
        for (const auto ticket : slots.protocol.read_tickets) EXPECT_LE(ticket, slots.protocol.ticket_counter);
        // A pending copy equal to the current one would mean the solver writes what a reader may
        // be granted.
        if (slots.protocol.pending && slots.protocol.current) {
            EXPECT_GT(slots.protocol.pending->value, slots.protocol.current->value);
            EXPECT_NE(slots.protocol.pending->copy, slots.protocol.current->copy);
        }
    }
    for (std::size_t i = 1; i < slots.plans.size(); ++i) EXPECT_EQ(slots.plans[i].value, slots.plans[i - 1].value + 1);
    // Without any grants the ticket checks above would pass unrun, so this makes sure the script
    // really handed some out.
    EXPECT_GT(last_ticket, 3u);
}

// ---- memory-type choice ------------------------------------------------------------

VkPhysicalDeviceMemoryProperties memory_of(std::vector<VkMemoryPropertyFlags> types) {
    // Value-initialised, so the entries beyond the given types have no property flags. The list
    // must fit the fixed memoryTypes array of the Vulkan struct.
    VkPhysicalDeviceMemoryProperties memory{};
    memory.memoryTypeCount = static_cast<std::uint32_t>(types.size());
    for (std::size_t i = 0; i < types.size(); ++i) memory.memoryTypes[i].propertyFlags = types[i];
    return memory;
}

// Bit i of the mask allows memory type i. With 0b110, type 0 is local but barred and type 1 is
// allowed but host-only, so the answer is type 2. When no type passes both tests the result is
// empty, not a fallback to host memory.
TEST(SlotMemoryType, LowestAllowedDeviceLocalType) {
    constexpr VkMemoryPropertyFlags local = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    constexpr VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    struct Case {
        const char* name;
        std::uint32_t bits;
        std::vector<VkMemoryPropertyFlags> types;
        std::optional<std::uint32_t> expected;
    };
    const Case cases[] = {
        {"first type local", 0b111, {local, local | host, host}, 0},
        {"first local type not allowed", 0b110, {local, host, local | host}, 2},
        {"host types only", 0b11, {host, host}, std::nullopt},
        {"the local type not allowed", 0b01, {host, local}, std::nullopt},
        {"no types", 0b1, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(device_local_memory_type(c.bits, memory_of(c.types)), c.expected);
    }
}

// ---- the slots on a test pair --------------------------------------------------------

std::vector<std::byte> pattern(std::uint64_t bytes, std::uint8_t seed) {
    std::vector<std::byte> data(bytes);
    // The sum wraps at 256, and since 7 is odd no byte repeats within 256 positions, so a shifted
    // copy shows up. Two different seeds differ at every position, so a copy from the wrong buffer
    // shows up as well.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::byte(static_cast<std::uint8_t>(seed + 7 * i));
    return data;
}

// Opens a view and solver device pair on the adapter of the base fixture for each test, with
// helpers to fill buffers on the solver's side and read the slots back on the view's side.
class SharedSlotsGpu : public test::GpuTest {
protected:
    void SetUp() override {
        test::GpuTest::SetUp();
        // The base set-up may have skipped or failed the test, and then there is no adapter to
        // open the pair on.
        if (HasFatalFailure() || IsSkipped()) return;
        auto pair = test::open_window_device_pair(gpu.adapter);
        ASSERT_TRUE(pair.has_value()) << pair.error();
        devices = *pair;
    }

    const gpu::Device& solver() const { return devices->solver_device(); }

    // Field and mask buffers both need COPY_SRC, because publishing copies from the fields and the
    // masks are read back.
    gpu::Buffer solver_buffer(std::span<const std::byte> data, const char* label) const {
        return gpu::create_buffer_with_data(solver(), devices->solver_queue(), label, data,
                                            gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_SRC);
    }

    // A level with two field buffers of distinct bytes (or one) and a mask.
    ModelLevelView level(std::uint64_t bytes, std::uint8_t seed, bool two_fields = true) const {
        ModelLevelView view;
        view.fields[0] = solver_buffer(pattern(bytes, seed), "field 0");
        // The second field's seed lies 100 above the first, so a test can tell which buffer was
        // copied. With a single field, both entries hold the same buffer, which is how a level
        // without alternating buffers is expressed.
        view.fields[1] = two_fields ? solver_buffer(pattern(bytes, seed + 100), "field 1") : view.fields[0];
        view.field_bytes = {bytes, bytes};
        view.mask = solver_buffer(pattern(16, seed + 50), "mask");
        view.mask_bytes = 16;
        return view;
    }

    // Reads through the view device's own buffer objects, so matching bytes prove that the
    // solver's copy reached memory both devices see. A failed read is reported and gives an empty
    // vector, which then also fails the caller's comparison.
    std::vector<std::byte> read_view_copy(const SharedSlotsState& state, std::uint32_t copy, std::size_t field) const {
        auto bytes = resume_readback(devices->view_device, devices->view_queue, state.view_buffers[copy][field],
                                     state.sizes[field]);
        EXPECT_TRUE(bytes.has_value()) << bytes.error();
        return bytes ? *bytes : std::vector<std::byte>{};
    }

    // The driver may mark a submission done a moment before its timeline signal lands, so
    // the counter is read once it reaches `expected` or five seconds have passed.
    std::uint64_t counter(VkSemaphore semaphore, std::uint64_t expected) const {
        const auto access = gpu::vulkan_device(devices->view_device);
        (void)gpu::wait_for_timeline(access, semaphore, expected, 5'000'000'000ull);
        // The result of the wait is ignored on purpose: after a timeout the value reached so far
        // is returned, and the caller's comparison shows how far the counter got.
        std::uint64_t value = 0;
        EXPECT_EQ(access.functions.get_semaphore_counter_value(access.device, semaphore, &value), VK_SUCCESS);
        return value;
    }

    // An ASSERT here returns from this helper only, so after a failed wait the test is marked as
    // failed but its body carries on.
    void finish_gpu_work() const {
        ASSERT_TRUE(solver().poll(gpu::Maintain::wait()).has_value());
        ASSERT_TRUE(devices->view_device.poll(gpu::Maintain::wait()).has_value());
    }

    std::shared_ptr<GpuDevices> devices;
};

// The bad levels keep field_bytes at 16 and change only the buffers, so the refusal has to come
// from the size of the buffers themselves. The zero-size level comes second, behind a good one, so
// checking only the first level would not be enough.
TEST_F(SharedSlotsGpu, BadFieldSizesOrNoLevelCreateNothing) {
    struct Case {
        const char* name;
        std::vector<ModelLevelView> views;
    };
    ModelLevelView empty_field = level(16, 1);
    empty_field.fields = {gpu::Buffer{}, gpu::Buffer{}};
    ModelLevelView six_bytes = level(16, 1);
    six_bytes.fields[0] = solver().create_buffer(
        {.label = "six", .size = 6, .usage = gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_SRC});
    const Case cases[] = {
        {"no level", {}},
        {"0 bytes", {level(16, 1), empty_field}},
        {"6 bytes", {six_bytes}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto created = create_shared_slots(*devices, c.views);
        ASSERT_FALSE(created.has_value());
        EXPECT_EQ(created.error(), "SharedSlots: sizes must be non-zero multiples of 4");
    }
}

// The memory table is passed in as an argument, so the case can be made on any adapter by clearing
// the device-local flag in a copy of the real table.
TEST_F(SharedSlotsGpu, NoDeviceLocalMemoryFailsAndFreesWhatItMade) {
    VkPhysicalDeviceMemoryProperties memory = gpu::vulkan_adapter(devices->adapter).memory;
    for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i)
        memory.memoryTypes[i].propertyFlags &= ~VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    auto created = create_shared_slots_with_memory(*devices, {level(64, 3)}, memory);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), "no DEVICE_LOCAL memory type");
}

TEST_F(SharedSlotsGpu, CreationWrapsTwoCopiesOnBothDevicesAndReadsTheMasks) {
    const std::vector<ModelLevelView> views{level(64, 1), level(32, 2, false)};
    auto created = create_shared_slots(*devices, views);
    ASSERT_TRUE(created.has_value()) << created.error();
    const SharedSlotsState& state = *created->slots.state();
    EXPECT_EQ(state.sizes, (std::vector<std::uint64_t>{64, 32}));
    // Two levels times two copies gives four allocations, while each copy lists one buffer per
    // level.
    EXPECT_EQ(state.native_memory.size(), 4u);
    for (std::uint32_t copy = 0; copy < 2; ++copy) {
        ASSERT_EQ(state.view_buffers[copy].size(), 2u);
        ASSERT_EQ(state.solver_buffers[copy].size(), 2u);
        for (std::size_t field = 0; field < 2; ++field) {
            const std::string label = "kestrum display slot " + std::to_string(copy) + " field " + std::to_string(field);
            EXPECT_EQ(state.view_buffers[copy][field].label(), label);
            EXPECT_TRUE(state.view_buffers[copy][field].valid());
            EXPECT_TRUE(state.solver_buffers[copy][field].valid());
        }
    }
    ASSERT_EQ(created->display_masks.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // level() fills a mask from its seed plus 50, and the two levels use seeds 1 and 2, so the
        // masks start at bytes 51 and 52 and a swapped order is caught.
        const auto expected = pattern(16, static_cast<std::uint8_t>(i + 1 + 50));
        ASSERT_EQ(created->display_masks[i].size(), 16u);
        EXPECT_EQ(std::memcmp(created->display_masks[i].data(), expected.data(), 16), 0) << "level " << i;
    }
    // A level with one field buffer must name that same buffer as its second source, so that odd
    // steps copy valid data too.
    EXPECT_EQ(created->slots.sources()[1].buffer1, views[1].fields[0]);
}

TEST_F(SharedSlotsGpu, PublishesAlternateCopiesAndOnlyTheCoarseLevelAlternatesItsSource) {
    const std::vector<ModelLevelView> views{level(64, 1), level(32, 2), level(16, 3)};
    auto created = create_shared_slots(*devices, views);
    ASSERT_TRUE(created.has_value()) << created.error();
    SharedSlots& slots = created->slots;
    SharedSlotsState& state = *slots.state();

    slots.publish(0);
    {
        std::lock_guard lock(state.state_lock);
        ASSERT_TRUE(state.protocol.pending.has_value());
        EXPECT_EQ(state.protocol.pending->copy, 0u);
        EXPECT_EQ(state.protocol.pending->value, 1u);
        EXPECT_FALSE(state.protocol.current.has_value());
    }
    // The second publish waits for the first on the CPU, so copy 0 is certain to be current
    // afterwards even though the test has not waited for the GPU itself.
    slots.publish(1);
    {
        std::lock_guard lock(state.state_lock);
        ASSERT_TRUE(state.protocol.current.has_value());
        EXPECT_EQ(state.protocol.current->copy, 0u);
        EXPECT_EQ(state.protocol.current->step, 0u);
        ASSERT_TRUE(state.protocol.pending.has_value());
        EXPECT_EQ(state.protocol.pending->copy, 1u);
        EXPECT_EQ(state.protocol.pending->value, 2u);
    }
    finish_gpu_work();
    EXPECT_EQ(counter(state.publish_signal, 2), 2u);
    // Step 0 into copy 0: every level's buffer 0. Step 1 into copy 1: the coarse level's
    // buffer 1, the finer levels' buffer 0.
    for (std::size_t field = 0; field < 3; ++field) {
        SCOPED_TRACE(field);
        const auto seed = static_cast<std::uint8_t>(field + 1);
        EXPECT_EQ(read_view_copy(state, 0, field), pattern(state.sizes[field], seed));
        // For step 1 the coarse level, with seed 1, must show its second buffer's seed 101, while
        // the levels with seeds 2 and 3 keep their own.
        const auto odd_seed = static_cast<std::uint8_t>(field == 0 ? seed + 100 : seed);
        EXPECT_EQ(read_view_copy(state, 1, field), pattern(state.sizes[field], odd_seed));
    }
}

TEST_F(SharedSlotsGpu, GuardsNeverWaitAndOneDroppedWithoutAFrameStillSignalsItsTicket) {
    auto created = create_shared_slots(*devices, {level(64, 1)});
    ASSERT_TRUE(created.has_value()) << created.error();
    SharedSlots& slots = created->slots;
    const auto state = slots.state();

    // The first copy is held behind a wait that the host releases later.
    test::TestTimeline host(devices->view_device);
    // Makes the solver queue's next submission wait until the host timeline reaches 1, so the
    // unfinished state below does not depend on how fast the GPU is.
    gpu::add_wait_semaphore(devices->solver_queue(), host.handle(), 1);
    slots.publish(0);
    EXPECT_FALSE(acquire_slot_guard(state).has_value()) << "the copy has not finished";
    // Has to come before the wait for the GPU, since the held copy cannot finish until the host
    // releases it.
    host.signal_from_host(1);
    finish_gpu_work();
    ASSERT_EQ(counter(state->publish_signal, 1), 1u);

    std::uint64_t first_ticket = 0;
    {
        auto guard = acquire_slot_guard(state);
        ASSERT_TRUE(guard.has_value());
        EXPECT_EQ(guard->copy, 0u);
        EXPECT_EQ(guard->value, 1u);
        EXPECT_TRUE(guard->changed);
        EXPECT_FALSE(acquire_slot_guard(state).has_value()) << "a guard is out";
        // One frame: its submission waits for the copy and signals the ticket.
        queue_a_sync(*state, devices->view_queue, guard->value, guard->ticket);
        // An empty submission is enough: it carries the semaphore wait and signal queued just
        // before, with no commands of its own.
        devices->view_queue.submit(std::span<const gpu::CommandBuffer>{});
        // Released only after the frame is submitted, so the ticket's signal is already on its way
        // when the next reader may enter.
        shared_slot_unlock(*guard);
        first_ticket = guard->ticket;
    }
    finish_gpu_work();
    EXPECT_EQ(counter(state->read_signal, first_ticket), first_ticket);

    {
        auto guard = acquire_slot_guard(state);
        ASSERT_TRUE(guard.has_value());
        EXPECT_FALSE(guard->changed) << "the second frame on one publication";
        EXPECT_GT(guard->ticket, first_ticket);
        // Dropped without a frame.
    }
    finish_gpu_work();
    // Nothing was submitted for the second guard, so its ticket can only have been signalled when
    // the guard went out of scope. A ticket left unsignalled would block the next publish into
    // that copy.
    EXPECT_EQ(counter(state->read_signal, first_ticket + 1), first_ticket + 1);
    // The copy the dropped guard read is free again: two more publishes go through.
    slots.publish(1);
    // Publication 2 goes into copy 1 and publication 3 back into copy 0, the one the dropped guard
    // read, so reaching value 3 depends on that guard's ticket.
    slots.publish(2);
    finish_gpu_work();
    EXPECT_EQ(counter(state->publish_signal, 3), 3u);
}

// ---- field publication ---------------------------------------------------------------

using Outcome = std::expected<bool, std::string>;

// With no device set, or only a view device, the calls report success but do nothing: no slots are
// made and no event is sent. A batch result on the empty cell must be harmless too.
TEST_F(SharedSlotsGpu, OneDevicePublishesNothing) {
    auto [events, receiver] = make_channel<SolverEvent>();
    SlotCell cell;
    GpuDevices one;
    one.view_device = gpu.device;
    one.view_queue = gpu.queue;
    const ModelViews views{.levels = {level(64, 1)}};
    for (const GpuDevices* d : {static_cast<const GpuDevices*>(nullptr), static_cast<const GpuDevices*>(&one)}) {
        const PublicationContext context{d, events, cell};
        EXPECT_EQ(publish_display_fields(context, views), Outcome(true));
        EXPECT_EQ(display_mask_readback(context, views), Outcome(true));
    }
    publish_batch_result(cell, 32);
    EXPECT_FALSE(cell.slots.has_value());
    EXPECT_FALSE(receiver.try_recv().has_value()) << "nothing sent";
}

// Does not block, so the event must already be in the channel when the publishing call returns. On
// a missing or different event it records a failure and returns an empty value instead of letting
// std::get throw.
SlotsReady next_slots_ready(Receiver<SolverEvent>& receiver) {
    auto event = receiver.try_recv();
    EXPECT_TRUE(event.has_value());
    if (!event) return {};
    EXPECT_TRUE(std::holds_alternative<SlotsReady>(*event));
    return std::holds_alternative<SlotsReady>(*event) ? std::get<SlotsReady>(std::move(*event)) : SlotsReady{};
}

std::uint64_t first_publication_step(const SharedSlotsState& state) {
    // The protocol is read under its lock; the cast is needed because locking changes the mutex of
    // a state passed as const.
    std::lock_guard lock(const_cast<std::mutex&>(state.state_lock));
    // With nothing pending it returns the largest 64-bit value, which cannot be taken for the step
    // 0 that the tests expect.
    return state.protocol.pending ? state.protocol.pending->step : ~std::uint64_t{0};
}

// The slots hold on to the field buffers they copy from, so they can stay as long as those buffers
// are the same ones. A changed mask only needs a new event with the masks, carrying the same
// state.
TEST_F(SharedSlotsGpu, InPlacePatchKeepsTheSlotsWhileTheFieldBuffersStay) {
    auto [events, receiver] = make_channel<SolverEvent>();
    SlotCell cell;
    const PublicationContext context{devices.get(), events, cell};
    ModelViews views{.levels = {level(64, 1), level(32, 2)}};
    ASSERT_EQ(publish_display_fields(context, views), Outcome(true));
    const SlotsReady first = next_slots_ready(receiver);
    ASSERT_TRUE(cell.slots.has_value());
    EXPECT_EQ(first.state, cell.slots->state());
    EXPECT_EQ(first_publication_step(*first.state), 0u);
    publish_batch_result(cell, 32);
    finish_gpu_work();

    // New geometry, the same field buffers: only the masks are sent again.
    const auto new_mask = pattern(16, 200);
    views.levels[1].mask = solver_buffer(new_mask, "patched mask");
    ASSERT_EQ(display_mask_readback(context, views), Outcome(true));
    const SlotsReady patched = next_slots_ready(receiver);
    // The same state pointer in the event and in the cell shows that the window and the solver
    // still share the first slots.
    EXPECT_EQ(patched.state, first.state);
    EXPECT_EQ(cell.slots->state(), first.state);
    ASSERT_EQ(patched.display_masks.size(), 2u);
    EXPECT_EQ(std::memcmp(patched.display_masks[1].data(), new_mask.data(), 16), 0);

    struct Case {
        const char* name;
        ModelViews views;
        bool display_full;
    };
    ModelViews other_buffer = views;
    // Replaces only the second field buffer of the finer level, so comparing just the first
    // buffers or just the coarse level would miss the change.
    other_buffer.levels[1].fields[1] = solver_buffer(pattern(32, 9), "other field");
    ModelViews one_level = views;
    one_level.levels.pop_back();
    const Case cases[] = {
        {"another field buffer", other_buffer, false},
        {"another level count", one_level, false},
        {"KESTRUM_DISPLAY_FULL", views, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.display_full) setenv("KESTRUM_DISPLAY_FULL", "", 1);
        // Taken anew in each turn, because the cell now holds the slots made by the case before.
        const auto before = cell.slots->state();
        ASSERT_EQ(display_mask_readback(context, c.views), Outcome(true));
        unsetenv("KESTRUM_DISPLAY_FULL");
        const SlotsReady renewed = next_slots_ready(receiver);
        EXPECT_NE(renewed.state, before) << "new slots";
        EXPECT_EQ(renewed.state, cell.slots->state());
        EXPECT_EQ(renewed.state->sizes.size(), c.views.levels.size());
        // New slots hold no fields yet, so they must come with a first publication, at step 0, for
        // the window to have something to draw.
        EXPECT_EQ(first_publication_step(*renewed.state), 0u);
        // Lets the copies of these slots finish before the next case replaces them.
        finish_gpu_work();
    }
}

// The replacement mask lacks COPY_SRC, so its read-back must fail. The error has to reach the
// caller with its prefix, and no event may be sent, or the window would take unfilled bytes for a
// mask.
TEST_F(SharedSlotsGpu, AMaskTheQueueCannotCopyIsAnErrorAndSendsNoMasks) {
    auto [events, receiver] = make_channel<SolverEvent>();
    SlotCell cell;
    const PublicationContext context{devices.get(), events, cell};
    ModelViews views{.levels = {level(64, 1)}};
    ASSERT_EQ(publish_display_fields(context, views), Outcome(true));
    (void)next_slots_ready(receiver);
    finish_gpu_work();

    views.levels[0].mask = gpu::create_buffer_with_data(solver(), devices->solver_queue(), "uncopyable mask",
                                                        pattern(16, 7), gpu::BufferUsage::STORAGE);
    const Outcome outcome = display_mask_readback(context, views);
    ASSERT_FALSE(outcome.has_value()) << "masks that were never copied must not be sent";
    EXPECT_TRUE(outcome.error().starts_with("display mask read-back: ")) << outcome.error();
    EXPECT_FALSE(receiver.try_recv().has_value());
}

// A closed channel is no error: the call returns false to say that nobody is listening, which
// differs from an error text. The receiver is moved into an inner scope so that it is destroyed
// before the publish.
TEST_F(SharedSlotsGpu, WithTheWindowGoneTheNewSlotsAreStillKept) {
    auto [events, receiver] = make_channel<SolverEvent>();
    { auto gone = std::move(receiver); }
    SlotCell cell;
    const ModelViews views{.levels = {level(64, 1)}};
    EXPECT_EQ(publish_display_fields({devices.get(), events, cell}, views), Outcome(false));
    EXPECT_TRUE(cell.slots.has_value());
}

}  // namespace
}  // namespace kestrum
