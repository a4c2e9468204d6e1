// The window's side of two devices: the display masks of a `SlotsReady` as bit masks on the
// view device, the frame's intake of the newest finished publication on fake counters, and
// the guard's release on a test pair of interface devices over one VkDevice.
#include "app/sim/two_device_intake.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/window_device_pair.hpp"
#include "app/sim/solver_events.hpp"
#include "gpu/vulkan/native_access.hpp"
#include "lbm/flow_handover.hpp"
#include "support/gpu_test_device.hpp"
#include "support/view_levels.hpp"

namespace kestrum {
namespace {

// ---- display masks -------------------------------------------------------------------------

// Level 0: 4 × 3 × 3 = 36 cells, solid at 1, 3, 31, 32 and 34, a boundary cell (2) at 5.
// Level 1: 2 × 2 × 2 = 8 cells, solid at 0 and 7.
std::vector<std::uint32_t> level0_values() {
    // Cells 31 and 32 lie on either side of a 32-bit word boundary, so a bit shifted by one place
    // shows in the comparison. The 2 at cell 5 must not become a set bit: only the value 1 counts
    // as solid.
    std::vector<std::uint32_t> v(36, 0);
    for (int i : {1, 3, 31, 32, 34}) v[i] = 1;
    v[5] = 2;
    return v;
}
std::vector<std::uint32_t> level1_values() {
    std::vector<std::uint32_t> v(8, 0);
    v[0] = v[7] = 1;
    return v;
}
// By hand: bits 1, 3 and 31 of the first word, 0 and 2 (cells 32 and 34) of the second.
const std::vector<std::uint32_t> kLevel0Bits{0x4D303100u, 36, 0x8000000Au, 0x5u};
const std::vector<std::uint32_t> kLevel1Bits{0x4D303100u, 8, 0x81u};
// A mask that cannot be read still gives a result of full length: the first word and the cell
// count stay, and the two bit words that 36 cells need are zero.
const std::vector<std::uint32_t> kLevel0Fluid{0x4D303100u, 36, 0, 0};

std::vector<std::uint8_t> bytes_of(const std::vector<std::uint32_t>& words) {
    std::vector<std::uint8_t> bytes(words.size() * 4);
    // An empty vector's data() may be null, which memcpy must not be given.
    if (!words.empty()) std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

std::vector<std::uint32_t> words_of(const std::vector<std::byte>& bytes) {
    std::vector<std::uint32_t> words(bytes.size() / 4);
    if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

TEST(DisplayBitMask, EveryFormGivesOneBitPerSolidCellAndAnUnreadableMaskAllFluid) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> mask;
        std::vector<std::uint32_t> expected;
    };
    // Without its last word the 32-bit form no longer covers 36 cells. The result is all fluid,
    // not the bits of the cells that are present.
    auto short_one = test::mask_words(test::MaskForm::M32, level0_values());
    short_one.pop_back();
    const Case cases[] = {
        {"16-bit", test::mask_words(test::MaskForm::M16, level0_values()), kLevel0Bits},
        {"32-bit", test::mask_words(test::MaskForm::M32, level0_values()), kLevel0Bits},
        {"plain", test::mask_words(test::MaskForm::Plain, level0_values()), kLevel0Bits},
        {"packed 8-bit", test::mask_words(test::MaskForm::M08, level0_values()), kLevel0Bits},
        {"one word short", short_one, kLevel0Fluid},
        {"no word", {}, kLevel0Fluid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(display_bit_mask(bytes_of(c.mask), 36), c.expected);
    }
}

// A run whose solver thread is the test: events go in through the handle's channel.
class DisplayMaskEvents : public test::GpuTest {
protected:
    void SetUp() override {
        test::GpuTest::SetUp();
        // An ASSERT or GTEST_SKIP in the base SetUp returns only from that function, so this check
        // is needed before gpu is used.
        if (HasFatalFailure() || IsSkipped()) return;
        auto [command_tx, command_rx] = make_channel<SolverCommand>();
        auto [event_tx, event_rx] = make_channel<SolverEvent>();
        handle->transport.commands = std::move(command_tx);
        handle->events = std::move(event_rx);
        events.emplace(std::move(event_tx));
        commands.emplace(std::move(command_rx));
        handle->two_device = true;
        state.solver = handle;
        // Only the view half of the pair is filled, with the test's single device. The masks are
        // written there, and mask_words_of reads them back through the same device and queue.
        auto devices = std::make_shared<GpuDevices>();
        devices->kind = DeviceMode::VulkanPair;
        devices->view_device = gpu.device;
        devices->view_queue = gpu.queue;
        state.devices = devices;
    }

    // Two levels with the solver's own mask buffers.
    ModelViews views() const {
        ModelViews v;
        for (GridDims dims : {GridDims{4, 3, 3}, GridDims{2, 2, 2}}) {
            ModelLevelView level;
            level.dims = dims;
            level.mask = gpu.device.create_buffer(
                {.label = "solver mask", .size = 16, .usage = gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_SRC});
            level.mask_bytes = 16;
            v.levels.push_back(level);
        }
        return v;
    }

    // Handles the event before it returns, so a test can check the result in its next statement. A
    // failed ASSERT_TRUE leaves only this helper; the test that called it goes on.
    void send(SolverEvent event) {
        ASSERT_TRUE(events->send(std::move(event)));
        handle_solver_events(state);
    }

    // Needs a batch that holds this level, with a valid mask in it. A failed readback is recorded
    // and gives an empty vector, so the caller's comparison fails too and no missing value is
    // read.
    std::vector<std::uint32_t> mask_words_of(std::size_t level) const {
        const ModelLevelView& view = handle->two_device_batch->views.levels[level];
        auto bytes = resume_readback(gpu.device, gpu.queue, view.mask, view.mask_bytes);
        EXPECT_TRUE(bytes.has_value()) << bytes.error();
        return bytes ? words_of(*bytes) : std::vector<std::uint32_t>{};
    }

    AppState state;
    std::shared_ptr<SolverHandle> handle = std::make_shared<SolverHandle>();
    std::optional<Sender<SolverEvent>> events;
    std::optional<Receiver<SolverCommand>> commands;
};

TEST_F(DisplayMaskEvents, SlotsReadyWritesTheBitMasksOfBothLevelsOnTheViewDevice) {
    // LevelViews must come first: it creates the batch for the view device with empty mask
    // handles, which SlotsReady then fills in.
    const ModelViews published = views();
    send(LevelViews{published});
    ASSERT_TRUE(handle->two_device_batch.has_value());
    EXPECT_FALSE(handle->two_device_batch->views.levels[0].mask.valid()) << "the solver's mask is never kept";
    // The generation is noted before any masks arrive. first_slots_generation must take this value
    // and keep it through later events, even when a new model brings a new batch.
    const std::uint64_t key = handle->views->generation;

    const struct {
        test::MaskForm form;
        bool one_word_short;
    } cases[] = {{test::MaskForm::M16, false}, {test::MaskForm::M32, false}, {test::MaskForm::Plain, false},
                 {test::MaskForm::M08, false}, {test::MaskForm::M32, true}};
    // All passes send to the same batch, so each publication must replace the masks of the one
    // before. In the last pass only level 0 is short: it becomes all fluid while level 1 keeps its
    // bits 0 and 7.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "form " << static_cast<int>(c.form) << (c.one_word_short ? " short" : ""));
        auto level0 = test::mask_words(c.form, level0_values());
        if (c.one_word_short) level0.pop_back();
        send(SlotsReady{{bytes_of(level0), bytes_of(test::mask_words(c.form, level1_values()))}, nullptr});
        const auto& levels = handle->two_device_batch->views.levels;
        for (std::size_t k = 0; k < 2; ++k) {
            EXPECT_EQ(levels[k].mask.label(), "kestrum display mask " + std::to_string(k));
            EXPECT_TRUE(levels[k].mask.usage() & gpu::BufferUsage::STORAGE);
            EXPECT_TRUE(levels[k].mask.usage() & gpu::BufferUsage::COPY_SRC);
            EXPECT_TRUE(levels[k].mask.usage() & gpu::BufferUsage::COPY_DST);
        }
        EXPECT_EQ(mask_words_of(0), c.one_word_short ? kLevel0Fluid : kLevel0Bits);
        EXPECT_EQ(mask_words_of(1), kLevel1Bits);
        // The solver's batch keeps its own masks.
        EXPECT_EQ(handle->views->views.levels[0].mask, published.levels[0].mask);
    }
    EXPECT_EQ(handle->first_slots_generation, key);

    // A new model: its masks come with new slots; the first mask publication stays.
    send(LevelViews{views()});
    EXPECT_FALSE(handle->two_device_batch->views.levels[0].mask.valid());
    EXPECT_FALSE(handle->bound.has_value());
    send(SlotsReady{{bytes_of(test::mask_words(test::MaskForm::M32, level0_values()))}, nullptr});
    EXPECT_TRUE(handle->two_device_batch->views.levels[0].mask.valid());
    EXPECT_FALSE(handle->two_device_batch->views.levels[1].mask.valid()) << "a level without a mask";
    EXPECT_EQ(handle->first_slots_generation, key);
}

TEST_F(DisplayMaskEvents, WithOneDeviceOrBeforeAnyBatchNothingIsWritten) {
    const auto masks = std::vector<std::vector<std::uint8_t>>{bytes_of(test::mask_words(test::MaskForm::M32, level0_values()))};
    // No LevelViews has been sent yet, so there is no batch to put a mask in, and the event must
    // not note a generation either.
    send(SlotsReady{masks, nullptr});
    EXPECT_FALSE(handle->two_device_batch.has_value()) << "before any batch";
    EXPECT_FALSE(handle->first_slots_generation.has_value());

    // The flag is cleared before LevelViews, so no batch is made for a view device. The same
    // SlotsReady must then leave the solver's own mask handle in place.
    handle->two_device = false;
    const ModelViews published = views();
    send(LevelViews{published});
    send(SlotsReady{masks, nullptr});
    EXPECT_FALSE(handle->two_device_batch.has_value());
    EXPECT_EQ(handle->views->views.levels[0].mask, published.levels[0].mask) << "the handles stay";
    EXPECT_FALSE(handle->first_slots_generation.has_value());
}

// ---- intake on fake counters ---------------------------------------------------------------

// The value `publish_signal` reports; none makes the query fail.
std::optional<std::uint64_t> fake_publish_signal;

// Takes the place of vkGetSemaphoreCounterValue in the function table. As a plain function it can
// hold no state, so the value it reports sits in a variable outside it. On failure the output is
// left unwritten.
VkResult fake_counter(VkDevice, VkSemaphore, std::uint64_t* value) {
    if (!fake_publish_signal) return VK_ERROR_DEVICE_LOST;
    *value = *fake_publish_signal;
    return VK_SUCCESS;
}

// Publications are set by hand in the protocol, so each test decides what is current, what is
// pending and which value the counter has reached. No solver thread and no GPU copy take part.
class SlotIntakeTest : public test::GpuTest {
protected:
    void SetUp() override {
        test::GpuTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        // The variable outlives a single test; without this reset the value left by an earlier
        // test would decide the next one.
        fake_publish_signal = 0;
        slots->native.functions.get_semaphore_counter_value = fake_counter;
        // Each copy holds 64 bytes for level 0 and 32 for level 1. The batch below has three
        // levels, so level 2 has no counterpart in a copy.
        slots->sizes = {64, 32};
        for (std::uint32_t copy = 0; copy < 2; ++copy)
            for (std::uint64_t size : slots->sizes)
                slots->view_buffers[copy].push_back(gpu.device.create_buffer(
                    {.label = "view copy", .size = size, .usage = gpu::BufferUsage::STORAGE}));
        handle.two_device = true;
        handle.slots = slots;
        ViewsCopy batch;
        batch.views.levels.resize(3);
        batch.generation = 7;
        handle.two_device_batch = batch;
    }

    // The frame's read ends without a GPU submission: the fake state has no semaphores.
    static void end_read(SlotIntake& intake) {
        // This ends the read so that the next take can succeed; while a guard is out,
        // take_slot_publication hands out no other.
        if (intake.guard) shared_slot_unlock(*intake.guard);
    }

    const std::vector<ModelLevelView>& levels() const { return handle.two_device_batch->views.levels; }

    // Both field handles of a level name the one buffer of the copy, so either index shows the
    // same publication. For copy 1, level 1 must hold view_buffers[1][1] with 32 bytes.
    void expect_fields_at_copy(std::uint32_t copy) const {
        for (std::size_t k = 0; k < 2; ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(levels()[k].fields[0], slots->view_buffers[copy][k]);
            EXPECT_EQ(levels()[k].fields[1], slots->view_buffers[copy][k]);
            EXPECT_EQ(levels()[k].field_bytes[0], slots->sizes[k]);
        }
        EXPECT_FALSE(levels()[2].fields[0].valid()) << "a level the copy does not have";
    }

    std::shared_ptr<SharedSlotsState> slots = std::make_shared<SharedSlotsState>();
    SolverHandle handle;
};

// Publication 2 waits for the counter value 2. A counter at 1 and a failed query both leave it
// pending and keep copy 0 at step 32; once the counter reports 2, it is taken and the binding
// moves to copy 1 at step 64.
TEST_F(SlotIntakeTest, APendingPublicationIsTakenOnlyOnceItsCounterReachedItsValue) {
    // The three numbers are the copy, the step and the counter value that marks the publication as
    // finished.
    slots->protocol.current = SlotPublication{0, 32, 1};
    slots->protocol.pending = SlotPublication{1, 64, 2};
    slots->protocol.publish_counter = 2;
    fake_publish_signal = 1;

    SlotIntake first = take_slot_publication(handle);
    ASSERT_TRUE(first.guard.has_value());
    EXPECT_EQ(first.guard->copy, 0u) << "the previous current one stays in use";
    EXPECT_TRUE(first.new_publication);
    ASSERT_TRUE(handle.bound.has_value());
    EXPECT_EQ(handle.bound->copy, 0u);
    EXPECT_EQ(handle.bound->step, 32u);
    expect_fields_at_copy(0);
    end_read(first);

    fake_publish_signal.reset();  // a failed query counts as 0
    SlotIntake failed = take_slot_publication(handle);
    ASSERT_TRUE(failed.guard.has_value());
    EXPECT_EQ(failed.guard->copy, 0u);
    EXPECT_FALSE(failed.new_publication) << "the same publication again";
    EXPECT_TRUE(slots->protocol.pending.has_value());
    end_read(failed);

    fake_publish_signal = 2;
    SlotIntake reached = take_slot_publication(handle);
    ASSERT_TRUE(reached.guard.has_value());
    EXPECT_EQ(reached.guard->copy, 1u);
    EXPECT_TRUE(reached.new_publication);
    EXPECT_EQ(handle.bound->copy, 1u);
    EXPECT_EQ(handle.bound->step, 64u);
    expect_fields_at_copy(1);
    end_read(reached);
}

TEST_F(SlotIntakeTest, NoSecondGuardWhileTheFramesGuardIsOut) {
    slots->protocol.current = SlotPublication{0, 32, 1};
    slots->protocol.publish_counter = 1;
    SlotIntake held = take_slot_publication(handle);
    ASSERT_TRUE(held.guard.has_value());
    slots->protocol.pending = SlotPublication{1, 64, 2};
    // Publication 2 is finished here, so the held guard alone keeps it from being taken. Moving
    // the binding now would switch the frame to copy 1 while its guard still covers copy 0.
    fake_publish_signal = 2;
    SlotIntake second = take_slot_publication(handle);
    EXPECT_FALSE(second.guard.has_value());
    EXPECT_EQ(handle.bound->copy, 0u) << "the binding stays with the held copy";
    expect_fields_at_copy(0);
    end_read(held);
}

TEST_F(SlotIntakeTest, TheSameCopyLeavesTheFieldsAndANewPublicationInItMovesTheStep) {
    slots->protocol.current = SlotPublication{0, 32, 1};
    slots->protocol.publish_counter = 1;
    SlotIntake first = take_slot_publication(handle);
    end_read(first);
    const gpu::Buffer marker =
        gpu.device.create_buffer({.label = "marker", .size = 16, .usage = gpu::BufferUsage::STORAGE});
    // The marker shows whether the intake writes the handles: they would go back to
    // view_buffers[0][0] if it did.
    handle.two_device_batch->views.levels[0].fields = {marker, marker};

    // The window missed publication 2: publication 3 lands in copy 0 again.
    slots->protocol.current = SlotPublication{0, 96, 3};
    slots->protocol.publish_counter = 3;
    // The copy is 0 as before, so newness has to come from the publication's value, 3 against 1.
    // The fake counter still reports 0, which does not hold back a current publication.
    SlotIntake later = take_slot_publication(handle);
    ASSERT_TRUE(later.guard.has_value());
    EXPECT_TRUE(later.new_publication);
    EXPECT_EQ(levels()[0].fields[0], marker) << "the same copy is not pointed at again";
    EXPECT_EQ(handle.bound->step, 96u);
    end_read(later);
}

TEST_F(SlotIntakeTest, NoGuardWithOneDeviceOrBeforeAFinishedPublication) {
    EXPECT_FALSE(take_slot_publication(handle).guard.has_value()) << "nothing published";
    slots->protocol.pending = SlotPublication{0, 0, 1};
    slots->protocol.publish_counter = 1;
    // The pending value is 1 and the counter still 0, so even the very first publication is not
    // handed out early. Without a binding there is no batch for the frame either.
    EXPECT_FALSE(take_slot_publication(handle).guard.has_value()) << "the copy has not finished";
    EXPECT_FALSE(handle.bound.has_value());
    EXPECT_FALSE(two_device_frame_batch(handle).has_value());

    // With the counter at 1 the publication is ready, which leaves the cleared flag as the reason
    // for the refusal. The last check makes sure that no refused take left the reader marked
    // active.
    fake_publish_signal = 1;
    handle.two_device = false;
    EXPECT_FALSE(take_slot_publication(handle).guard.has_value()) << "one device";
    EXPECT_FALSE(slots->protocol.reader_active);
}

// ---- the guard's release on a test pair ----------------------------------------------------

class GuardReleaseGpu : public test::GpuTest {
protected:
    void SetUp() override {
        test::GpuTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        auto pair = test::open_window_device_pair(gpu.adapter);
        ASSERT_TRUE(pair.has_value()) << pair.error();
        devices = *pair;
        ModelLevelView level;
        for (int c = 0; c < 2; ++c)
            level.fields[c] = devices->solver_device().create_buffer(
                {.label = "field", .size = 64, .usage = gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_SRC});
        level.field_bytes = {64, 64};
        level.mask = level.fields[0];
        level.mask_bytes = 64;
        auto created = create_shared_slots(*devices, {level});
        ASSERT_TRUE(created.has_value()) << created.error();
        slots.emplace(std::move(created->slots));
        handle.two_device = true;
        handle.slots = slots->state();
    }

    bool signal_reaches(VkSemaphore semaphore, std::uint64_t value) const {
        // Waits until the timeline is at the value or past it. The limit is five seconds in
        // nanoseconds, so a signal that never comes fails the test instead of hanging it.
        return gpu::wait_for_timeline(gpu::vulkan_device(devices->view_device), semaphore, value, 5'000'000'000ull) ==
               VK_SUCCESS;
    }

    std::shared_ptr<GpuDevices> devices;
    std::optional<SharedSlots> slots;
    SolverHandle handle;
};

TEST_F(GuardReleaseGpu, ASubmittedFrameAndAFrameEndedEarlyBothSignalTheirTickets) {
    const SharedSlotsState& state = *slots->state();
    slots->publish(0);
    // The first publication has the value 1. Waiting for it makes sure that the take below finds
    // it finished.
    ASSERT_TRUE(signal_reaches(state.publish_signal, 1));

    // A frame submitted with its guard.
    SlotIntake frame = take_slot_publication(handle);
    ASSERT_TRUE(frame.guard.has_value());
    // The ticket is read now because submit_frame empties the guard. The command buffer can stay
    // empty: the signal comes with the submission, not with any work in it.
    const std::uint64_t first_ticket = frame.guard->ticket;
    gpu::CommandEncoder encoder = devices->view_device.create_command_encoder({});
    (void)submit_frame(devices->view_queue, encoder.finish(), frame.guard);
    EXPECT_FALSE(frame.guard.has_value()) << "the guard goes with the submission";
    EXPECT_TRUE(signal_reaches(state.read_signal, first_ticket));
    EXPECT_FALSE(slots->state()->protocol.reader_active);

    // A frame that ends before its submission: its guard is dropped unreleased.
    std::uint64_t dropped_ticket = 0;
    {
        // The end of the scope destroys the guard, which must signal its ticket just as a
        // submission does. Tickets rise because the value of a timeline semaphore may only grow.
        SlotIntake ended = take_slot_publication(handle);
        ASSERT_TRUE(ended.guard.has_value());
        dropped_ticket = ended.guard->ticket;
        EXPECT_GT(dropped_ticket, first_ticket);
    }
    EXPECT_TRUE(signal_reaches(state.read_signal, dropped_ticket));
    EXPECT_FALSE(slots->state()->protocol.reader_active);
    // Copy 1, then copy 0 again after the dropped guard's ticket: neither waits for ever.
    slots->publish(1);
    slots->publish(2);
    EXPECT_TRUE(signal_reaches(state.publish_signal, 3));
}

}  // namespace
}  // namespace kestrum
