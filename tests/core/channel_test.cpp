/*
 * Exercises the channel's lifetime rules from both ends. Senders can be copied, and the channel
 * closes for the receiver only after the last one is gone and the queue is drained; once the
 * receiver is gone, sending fails at once. Bounded channels add a capacity, and a full one refuses
 * a message instead of waiting.
 */
#include "core/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace kestrum {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAndClosesOnlyWhenTheLastSenderIsGone) {
    auto [tx, rx] = make_channel<int>();
    std::optional<Sender<int>> second = tx;
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(second->send(2));
    { Sender<int> gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv(), 2);
    // One sender remains: an empty queue is not a closed channel.
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    EXPECT_EQ(rx.recv_for(1ms).error(), RecvError::Timeout);
    ASSERT_TRUE(second->send(3));
    second.reset();
    // Queued messages outlive their senders.
    EXPECT_EQ(rx.recv(), 3);
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
    // The hour is never waited out: a closed channel answers at once, and a regression would show
    // as a hanging test.
    EXPECT_EQ(rx.recv_for(1h).error(), RecvError::Closed);
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneAndQueuedMessagesAreDestroyed) {
    auto [tx, rx] = make_channel<std::shared_ptr<int>>();
    auto queued = std::make_shared<int>(7);
    ASSERT_TRUE(tx.send(queued));
    EXPECT_TRUE(tx.connected());
    { auto dropped = std::move(rx); }
    EXPECT_FALSE(tx.connected());
    // The sender is still alive here, so it is the receiver's end that destroyed the queued copy.
    EXPECT_EQ(queued.use_count(), 1);
    auto refused = std::make_shared<int>(8);
    EXPECT_FALSE(tx.send(refused));
    EXPECT_EQ(refused.use_count(), 1);
}

TEST(Channel, BlockingReceiveWakesForAMessageAndForTheLastSendersEnd) {
    auto [tx, rx] = make_channel<std::string>();
    std::thread producer([sender = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(sender.send("first"));
        // Keeps the sender alive after its message, so that the second receive is likely to be
        // waiting already when the channel closes.
        std::this_thread::sleep_for(20ms);
    });
    EXPECT_EQ(rx.recv_for(10s), "first");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_for(10s).error(), RecvError::Closed);
    // Well under the 10 s limit, which shows that the closing woke the receiver and not the
    // timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    producer.join();
}

TEST(BoundedChannel, SendNeverWaitsAndFailsWhileFullOrClosed) {
    auto [tx, rx] = make_bounded_channel<std::shared_ptr<int>>(4);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx.try_send(std::make_shared<int>(i)).has_value());
    auto fifth = std::make_shared<int>(4);
    EXPECT_EQ(tx.try_send(fifth).error(), SendError::Full);
    EXPECT_EQ(fifth.use_count(), 1);  // the refused message is not kept
    // On a full bounded channel plain send returns false too; it does not block until there is
    // room.
    EXPECT_FALSE(tx.send(std::make_shared<int>(5)));
    // A message taken makes room for exactly one more, in order.
    EXPECT_EQ(**rx.try_recv(), 0);
    EXPECT_TRUE(tx.send(std::make_shared<int>(6)));
    EXPECT_EQ(tx.try_send(std::make_shared<int>(7)).error(), SendError::Full);
    { auto dropped = std::move(rx); }
    EXPECT_EQ(tx.try_send(std::make_shared<int>(8)).error(), SendError::Closed);
}

TEST(BoundedChannel, QueuedMessagesOutliveTheLastSender) {
    auto [tx, rx] = make_bounded_channel<int>(2);
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    { Sender<int> gone = std::move(tx); }
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), std::nullopt);
}

}  // namespace
}  // namespace kestrum
