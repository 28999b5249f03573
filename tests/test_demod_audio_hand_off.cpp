/*
 * Checks how demodulated audio reaches a bounded queue of interleaved samples, and how the queue's
 * fill steers the demodulator's output rate. The first tests push small literal blocks through
 * hand_off and compare what pops out, covering channel mapping and a full queue. The last closes a
 * loop: process makes audio, feed queues it and returns a trim, and set_rate_trim applies that
 * trim to the next block while a simulated card drains the queue.
 */
#include "demod/audio_hand_off.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "demod/demodulator.hpp"

using namespace tidelark;

// ------------------------------------------------------------- hand-off

TEST(HandOff, ChannelLayouts) {
    const std::vector<float> mono = {1, 2};
    const std::vector<float> pairs = {1, -1, 2, -2};
    struct Case {
        std::uint16_t channels;
        bool stereo;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {1, false, {1, 2}},
        {2, false, {1, 1, 2, 2}},
        {6, false, {1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2}},
        {1, true, {1, 2}},
        {2, true, {1, -1, 2, -2}},
        {6, true, {1, -1, 0, 0, 0, 0, 2, -2, 0, 0, 0, 0}},
        {0, true, {}},
    };
    for (const auto& c : cases) {
        AudioQueue queue;
        hand_off(queue, c.stereo ? pairs : mono, c.stereo, c.channels, 1000);
        std::vector<float> got(queue.size());
        queue.pop_into(got);
        EXPECT_EQ(got, c.expected) << c.channels << (c.stereo ? " stereo" : " mono");
    }
}

TEST(HandOff, StopsAtTheBoundWithWholeFrames) {
    AudioQueue queue;
    const std::vector<float> pairs = {1, -1, 2, -2, 3, -3, 4, -4};
    hand_off(queue, pairs, true, 6, 15);  // room for two frames of six
    EXPECT_EQ(queue.size(), 12u);
    // Twelve of 15 samples are taken and the three left cannot hold a frame of six, so this call
    // adds nothing.
    hand_off(queue, pairs, true, 6, 15);
    EXPECT_EQ(queue.size(), 12u);
    std::vector<float> got(12);
    queue.pop_into(got);
    EXPECT_EQ(got, (std::vector<float>{1, -1, 0, 0, 0, 0, 2, -2, 0, 0, 0, 0}));

    AudioQueue full;
    // Ten mono samples would become 20 on two channels; the bound of 10 keeps the first five
    // frames. The next call must leave them alone: new audio is dropped, not old.
    hand_off(full, std::vector<float>(10, 0.5f), false, 2, 10);
    hand_off(full, std::vector<float>(3, 0.25f), false, 2, 10);
    std::vector<float> all(10);
    full.pop_into(all);
    EXPECT_EQ(all, std::vector<float>(10, 0.5f));
}

TEST(HandOff, BoundComputedIn64Bits) {
    EXPECT_EQ(max_buffered_samples(500, 48000, 2), 48000u);
    // Even zero milliseconds leaves room for one frame.
    EXPECT_EQ(max_buffered_samples(0, 48000, 2), 2u);
    // The product, 1.6e19, just fits in 64 unsigned bits; multiplying by 6 before dividing by 1000
    // would overflow.
    EXPECT_EQ(max_buffered_samples(4000000000u, 4000000000u, 6),
              4000000000ull * 4000000000ull / 1000 * 6);
}

// ------------------------------------------------------------- steering

// A sound card whose clock runs 0.1 % off the nominal rate, simulated block
// by block for two minutes. Left alone, the queue (100 ms) would run dry or
// full within 50 s. The steering's integral settles where the trim equals the
// card's speed, so the queue ends up in its middle whatever the card does, and
// the trim averages to the card's speed.
TEST(QueueFeeder, SteeringSettlesAtTheTrueClockRatio) {
    constexpr std::size_t kBlock = 1920;  // 10 ms at 192 kHz: 480 frames
    for (double card_speed : {0.999, 1.0, 1.001}) {
        auto queue = std::make_shared<AudioQueue>();
        const std::uint64_t bound = max_buffered_samples(100, 48000, 2);
        QueueFeeder feeder(queue, 2, bound, true);
        Demodulator demod(DemodulatorConfig{192000, 48000, DemodMode::FM, -80.0f, 0.0f});
        const IqBlock block(kBlock, IqSample(1.0f, 0.0f));
        std::vector<float> audio;
        // Carries the fraction of a frame between blocks: at 0.999 the card is owed 479.52 frames,
        // plays 479 and keeps 0.52, then plays 480.
        double owed = 0.0;
        int underruns = 0;
        std::size_t highest = 0;
        double late_sum = 0.0;
        double late_trim = 0.0;
        int late_count = 0;
        for (int i = 0; i < 12000; ++i) {
            demod.process(block, audio);
            const double trim = feeder.feed(audio, false, 0.01);
            demod.set_rate_trim(trim);
            owed += 480.0 * card_speed;
            const auto frames = static_cast<std::size_t>(owed);
            owed -= static_cast<double>(frames);
            // Read after the feed and before the pop, when the queue is fullest.
            highest = std::max(highest, queue->size());
            // Averages only the last 30 of 120 seconds, after the steering has settled.
            if (i >= 9000) {
                late_sum += static_cast<double>(queue->size());
                late_trim += trim;
                ++late_count;
            }
            std::vector<float> played(frames * 2);
            if (queue->pop_into(played) < played.size()) ++underruns;
        }
        EXPECT_EQ(underruns, 0) << card_speed;
        EXPECT_LT(highest, bound) << card_speed;
        // The bound is 9600 samples, so the mean must lie within 480 of 4800.
        EXPECT_NEAR(late_sum / late_count, bound / 2.0, bound * 0.05) << card_speed;
        EXPECT_NEAR(late_trim / late_count, card_speed, 5e-5) << card_speed;
    }
}
