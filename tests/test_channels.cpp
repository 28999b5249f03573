/*
 * Exercises the channel, the shared float cell and the audio queue, partly on one thread and
 * partly with a real producer thread. The channel tests make a sender and receiver pair, where
 * capacity 0 means no bound, and check the order of the items as well as the status of the calls.
 * Closing works from both ends: once the receiver is released sends report Closed, while a
 * receiver first drains what is queued and sees the end only after the last sender has gone. The
 * audio queue is shared by holding its public mutex around push and pop_into.
 */
#include <gtest/gtest.h>

#include <limits>
#include <span>
#include <thread>
#include <vector>

#include "channels.hpp"

using namespace tidelark;
using namespace std::chrono_literals;

TEST(Channel, BoundedDropsTheNewestWhenFull) {
    auto [tx, rx] = make_channel<int>(2);
    EXPECT_EQ(tx.try_send(1), SendStatus::Sent);
    EXPECT_EQ(tx.try_send(2), SendStatus::Sent);
    // The refused 3 is not queued: the reads below give 1, 2 and 4, and the one read in between
    // makes the room for the 4.
    EXPECT_EQ(tx.try_send(3), SendStatus::Full);
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(tx.try_send(4), SendStatus::Sent);
    EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_EQ(rx.try_recv(), 4);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, FullTellsInAdvanceWhetherTheNextSendIsTaken) {
    auto [tx, rx] = make_channel<int>(2);
    EXPECT_FALSE(tx.full());
    tx.try_send(1);
    EXPECT_FALSE(tx.full());
    tx.try_send(2);
    EXPECT_TRUE(tx.full());
    EXPECT_EQ(tx.try_send(3), SendStatus::Full);
    rx.try_recv();
    EXPECT_FALSE(tx.full());
    EXPECT_EQ(tx.try_send(4), SendStatus::Sent);
    // With capacity 0 a plain test of "queued >= capacity" would call even an empty channel full,
    // so the unbounded case needs its own answer.
    auto unbounded = make_channel<int>(0);
    for (int i = 0; i < 100; ++i) unbounded.sender.try_send(i);
    EXPECT_FALSE(unbounded.sender.full());
}

// A batch goes in whole or up to the room left, in order, and leaves what was
// not taken untouched for the sender to drop or keep.
TEST(Channel, SendingABatchTakesWhatFitsInOrder) {
    struct Case {
        const char* name;
        std::size_t capacity;
        int queued;  // items already waiting
        std::size_t batch;
        std::size_t sent;
        SendStatus status;
    };
    const Case cases[] = {
        {"room for all", 8, 2, 5, 5, SendStatus::Sent},
        {"exactly the room", 8, 3, 5, 5, SendStatus::Sent},
        {"more than the room", 8, 5, 5, 3, SendStatus::Full},
        {"a full channel", 4, 4, 3, 0, SendStatus::Full},
        {"unbounded", 0, 100, 1000, 1000, SendStatus::Sent},
        {"an empty batch", 2, 2, 0, 0, SendStatus::Sent},
    };
    for (const Case& c : cases) {
        auto [tx, rx] = make_channel<std::vector<int>>(c.capacity);
        // Items already waiting are {-1}, {-2} and so on, which cannot be mistaken for the batch's
        // {i, 7} when the queue is read back.
        for (int i = 0; i < c.queued; ++i) ASSERT_EQ(tx.try_send({-1 - i}), SendStatus::Sent) << c.name;
        const std::size_t room = tx.room();
        EXPECT_EQ(room, c.capacity == 0 ? std::numeric_limits<std::size_t>::max()
                                        : c.capacity - static_cast<std::size_t>(c.queued))
            << c.name;
        std::vector<std::vector<int>> batch;
        for (std::size_t i = 0; i < c.batch; ++i) batch.push_back({static_cast<int>(i), 7});
        const auto result = tx.try_send_all(std::span(batch));
        EXPECT_EQ(result.sent, c.sent) << c.name;
        EXPECT_EQ(result.status, c.status) << c.name;
        // With capacity 8 and 5 queued, items 0 to 2 go in and batch[3] and batch[4] must still
        // hold their values. Vectors show this where plain ints would not: one that had been moved
        // from would be empty.
        for (std::size_t i = c.sent; i < c.batch; ++i) {
            EXPECT_EQ(batch[i], (std::vector<int>{static_cast<int>(i), 7})) << c.name << ": item " << i << " kept";
        }
        for (int i = 0; i < c.queued; ++i) ASSERT_EQ(rx.try_recv(), std::vector<int>{-1 - i}) << c.name;
        for (std::size_t i = 0; i < c.sent; ++i) {
            ASSERT_EQ(rx.try_recv(), (std::vector<int>{static_cast<int>(i), 7})) << c.name;
        }
        EXPECT_EQ(rx.try_recv(), std::nullopt) << c.name;
    }
    auto gone = make_channel<int>(4);
    gone.receiver.release();
    std::vector<int> items{1, 2};
    EXPECT_EQ(gone.sender.try_send_all(std::span(items)).status, SendStatus::Closed);
    EXPECT_EQ(gone.sender.try_send_all(std::span(items)).sent, 0u);
}

// The receiver is woken only while it waits: a batch sent to a waiting
// receiver arrives whole behind the wake-up, and items sent while it is busy
// are there when it next looks, without a wake-up lost in between.
TEST(Channel, AWaitingReceiverIsWokenForEachBatchAndNoneIsLost) {
    auto [tx, rx] = make_channel<int>(0);
    constexpr int kBatches = 3000;
    constexpr int kBatch = 7;
    std::thread producer([sender = std::move(tx)]() mutable {
        std::vector<int> batch(kBatch);
        for (int b = 0; b < kBatches; ++b) {
            // Batch b holds b * 7 to b * 7 + 6, so the batches together number the items 0 to
            // 20999 without a gap, and -1 stays free to mark the single sends.
            for (int i = 0; i < kBatch; ++i) batch[static_cast<std::size_t>(i)] = b * kBatch + i;
            ASSERT_EQ(sender.try_send_all(std::span(batch)).sent, static_cast<std::size_t>(kBatch));
            if (b % 3 == 0) sender.try_send(-1);  // single sends mixed in
            if (b % 100 == 0) std::this_thread::yield();
        }
    });
    int expected = 0;
    int singles = 0;
    // A lost wake-up leaves recv() waiting for good: the test hangs (ctest's time-out).
    while (std::optional<int> received = rx.recv()) {
        const int item = *received;
        if (item == -1) {
            ++singles;
            continue;
        }
        ASSERT_EQ(item, expected);
        ++expected;
    }
    producer.join();
    EXPECT_EQ(expected, kBatches * kBatch);
    // Single sends happen for b = 0, 3, ..., 2997, which is 1000 times; (3000 + 2) / 3 is that
    // count, the division rounded up.
    EXPECT_EQ(singles, (kBatches + 2) / 3);
}

TEST(Channel, UnboundedTakesEverything) {
    auto [tx, rx] = make_channel<int>(0);
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(tx.try_send(i), SendStatus::Sent);
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(rx.try_recv(), i);
}

TEST(Channel, ClosedOnlyOnceEverySenderIsGoneAndTheQueueIsEmpty) {
    auto [tx, rx] = make_channel<int>(0);
    // The copy is a second owner of the sending side, so releasing tx alone does not close the
    // channel.
    Sender<int> second = tx;
    tx.try_send(7);
    tx.release();
    int item = 0;
    EXPECT_EQ(rx.try_recv(item), RecvStatus::Received);
    EXPECT_EQ(rx.try_recv(item), RecvStatus::Empty);  // `second` still lives
    second.try_send(8);
    second.release();
    EXPECT_FALSE(rx.closed());  // 8 is still queued
    EXPECT_EQ(rx.recv(), 8);
    EXPECT_TRUE(rx.closed());
    EXPECT_EQ(rx.try_recv(item), RecvStatus::Closed);
    EXPECT_EQ(rx.recv(), std::nullopt);
    // A closed channel is reported as Closed, not as Timeout, so a caller can tell "nothing yet"
    // from "nothing ever again".
    EXPECT_EQ(rx.recv_for(item, 10ms), RecvStatus::Closed);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto channel = make_channel<std::string>(4);
    // The queue is empty with room for four, so the refusal can only come from the missing
    // receiver.
    channel.receiver.release();
    EXPECT_EQ(channel.sender.try_send("x"), SendStatus::Closed);
}

TEST(Channel, ReceiveWithTimeOut) {
    auto [tx, rx] = make_channel<int>(1);
    int item = 0;
    EXPECT_EQ(rx.recv_for(item, 5ms), RecvStatus::Timeout);
    // The thread borrows tx by reference, so the sending side stays open when the thread ends, and
    // the join has to come before tx goes out of scope.
    std::thread producer([&tx] {
        std::this_thread::sleep_for(5ms);
        tx.try_send(42);
    });
    // Ten seconds is only the upper limit: the item sent after about 5 ms should end the wait
    // early.
    EXPECT_EQ(rx.recv_for(item, 10s), RecvStatus::Received);
    EXPECT_EQ(item, 42);
    producer.join();
}

TEST(Channel, ItemsCrossThreadsInOrderAndTheReceiverSeesTheEnd) {
    auto [tx, rx] = make_channel<std::vector<int>>(0);
    // The sender moves into the thread's closure and is destroyed with it. That closes the channel
    // and ends the recv() loop below; a sender left behind in this scope would keep the loop
    // waiting.
    std::thread producer([sender = std::move(tx)]() mutable {
        for (int i = 0; i < 2000; ++i) sender.try_send(std::vector<int>(8, i));
    });
    int expected = 0;
    while (auto block = rx.recv()) {
        ASSERT_EQ(block->front(), expected);
        ++expected;
    }
    producer.join();
    EXPECT_EQ(expected, 2000);
}

TEST(Channel, BlockingReceiveWakesWhenTheLastSenderGoes) {
    auto [tx, rx] = make_channel<int>(4);
    std::thread closer([sender = std::move(tx)]() mutable {
        // The pause makes it likely that recv() is already blocked, so that the release itself has
        // to wake it with no item to deliver.
        std::this_thread::sleep_for(5ms);
        sender.release();
    });
    EXPECT_EQ(rx.recv(), std::nullopt);
    closer.join();
}

TEST(FloatCell, HoldsTheExactBitsAcrossThreads) {
    auto cell = make_shared_float(0.3f);
    EXPECT_EQ(cell->load(), 0.3f);
    std::thread writer([cell] {
        for (int i = 1; i <= 1000; ++i) cell->store(static_cast<float>(i));
    });
    float seen = 0.0f;
    // The loop is sure to end, because 1000 is the last value stored and stays in the cell. Values
    // in between may be skipped or read twice, hence the check for "not smaller" instead of
    // "next".
    while (seen != 1000.0f) {
        float now = cell->load();
        ASSERT_GE(now, seen);  // a single writer's stores are seen in order
        seen = now;
    }
    writer.join();
}

TEST(AudioQueue, PopsOldestFirstAndZeroFillsTheRest) {
    AudioQueue queue;
    for (int i = 0; i < 3000; ++i) queue.push(static_cast<float>(i));  // grows past its first ring
    std::vector<float> out(2000);
    EXPECT_EQ(queue.pop_into(out), 2000u);
    EXPECT_EQ(out.front(), 0.0f);
    EXPECT_EQ(out.back(), 1999.0f);
    for (int i = 3000; i < 3500; ++i) queue.push(static_cast<float>(i));  // wraps round
    // 1000 samples (2000 to 2999) were left and 500 were added, which makes 1500. The buffer still
    // holds the first pop's samples, so the zeros checked at 1500 and 1999 must have been written
    // by this call.
    EXPECT_EQ(queue.pop_into(out), 1500u);
    EXPECT_EQ(out[0], 2000.0f);
    EXPECT_EQ(out[1499], 3499.0f);
    EXPECT_EQ(out[1500], 0.0f);
    EXPECT_EQ(out[1999], 0.0f);
    EXPECT_EQ(queue.size(), 0u);
}

TEST(AudioQueue, ProducerAndTryLockConsumerShareItSafely) {
    auto queue = std::make_shared<AudioQueue>();
    std::thread producer([queue] {
        for (int block = 0; block < 200; ++block) {
            std::lock_guard lock(queue->mutex);
            for (int i = 0; i < 100; ++i) queue->push(static_cast<float>(block * 100 + i));
        }
    });
    std::vector<float> out(64);
    float next = 0.0f;
    // 200 blocks of 100 samples make 20000. Floats hold whole numbers of this size exactly, so
    // counting in steps of 1.0f and comparing for equality are both exact.
    while (next < 20000.0f) {
        // The consumer never blocks on the mutex: if the producer holds it, this round is skipped
        // and tried again. A pop from an empty queue returns 0 and leaves next as it is.
        std::unique_lock lock(queue->mutex, std::try_to_lock);
        if (!lock.owns_lock()) continue;
        std::size_t n = queue->pop_into(out);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(out[i], next);
            next += 1.0f;
        }
    }
    producer.join();
}
