// Spectrum processor and spectrum thread against a plain double-precision DFT.
//
// Tolerances: the dB values come from a polynomial logarithm accurate to 1e-4
// dB and from a float FFT, so strong bins are compared within 0.01 dB of the
// double-precision reference; bins far below the strongest one are only
// required to stay far below it, since there float rounding noise dominates.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "channels.hpp"
#include "spectrum.hpp"

namespace tidelark {
namespace {

constexpr double kDbTolerance = 0.01;

// The whole processing chain in double precision with a direct DFT, in display
// order: mean over the whole block, symmetric Hann window, power of bin
// (k + N/2) mod N. Samples past N are only part of the mean.
std::vector<double> reference_power(const std::vector<IqSample>& block, std::size_t n) {
    std::complex<double> mean = 0.0;
    for (const IqSample& s : block) mean += std::complex<double>(s);
    mean /= static_cast<double>(block.size());
    std::vector<std::complex<double>> b(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                               static_cast<double>(n - 1)));
        b[i] = (std::complex<double>(block[i]) - mean) * w;
    }
    std::vector<double> power(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t bin = (k + n / 2) % n;
        std::complex<double> sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double angle = -2.0 * std::numbers::pi * static_cast<double>((i * bin) % n) /
                                 static_cast<double>(n);
            sum += b[i] * std::polar(1.0, angle);
        }
        power[k] = std::norm(sum);
    }
    return power;
}

double to_db(double power) { return power > 0.0 ? 10.0 * std::log10(power) : -100.0; }

// Every bin within `range_db` of the strongest matches the reference within
// kDbTolerance; every other bin stays at least `range_db` - 10 dB below it.
void expect_matches_reference(const SpectrumFrame& frame, const std::vector<double>& power,
                              double range_db) {
    ASSERT_EQ(frame.size(), power.size());
    const double peak = to_db(*std::max_element(power.begin(), power.end()));
    for (std::size_t k = 0; k < frame.size(); ++k) {
        const double expected = to_db(power[k]);
        if (expected >= peak - range_db) {
            EXPECT_NEAR(frame[k], expected, kDbTolerance) << "bin " << k;
        } else {
            EXPECT_LT(frame[k], peak - range_db + 10.0) << "bin " << k;
        }
    }
}

std::vector<IqSample> tone(std::size_t n, long cycles, float amplitude) {
    std::vector<IqSample> block(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double phase = 2.0 * std::numbers::pi * static_cast<double>(cycles) *
                             static_cast<double>(i) / static_cast<double>(n);
        block[i] = IqSample(static_cast<float>(amplitude * std::cos(phase)),
                            static_cast<float>(amplitude * std::sin(phase)));
    }
    return block;
}

std::vector<IqSample> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> gauss(0.0f, 0.5f);
    std::vector<IqSample> block(n);
    for (auto& s : block) s = IqSample(0.1f + gauss(rng), -0.2f + gauss(rng));
    return block;
}

bool all_finite(const SpectrumFrame& frame) {
    return std::all_of(frame.begin(), frame.end(), [](float v) { return std::isfinite(v); });
}

TEST(DspWindow, FourPointHannIsZeroThreeQuartersThreeQuartersZero) {
    DspProcessor processor(4, 1.0f);
    const auto w = processor.window();
    ASSERT_EQ(w.size(), 4u);
    EXPECT_NEAR(w[0], 0.0f, 1e-7f);
    EXPECT_NEAR(w[1], 0.75f, 1e-6f);
    EXPECT_NEAR(w[2], 0.75f, 1e-6f);
    EXPECT_NEAR(w[3], 0.0f, 1e-7f);
}

TEST(DspWindow, LongWindowIsSymmetricHann) {
    DspProcessor processor(1000, 1.0f);
    const auto w = processor.window();
    ASSERT_EQ(w.size(), 1000u);
    for (std::size_t i = 0; i < w.size(); ++i) {
        const double exact = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / 999.0));
        EXPECT_NEAR(w[i], exact, 2e-6) << i;
        EXPECT_NEAR(w[i], w[w.size() - 1 - i], 2e-6) << i;
    }
}

TEST(DspProcessor, AverageStartsAtSilence) {
    DspProcessor processor(16, 0.3f);
    ASSERT_EQ(processor.average().size(), 16u);
    for (float v : processor.average()) EXPECT_EQ(v, -100.0f);
    EXPECT_EQ(processor.fft_size(), 16u);
}

struct ToneCase {
    std::size_t n;
    long cycles;
};

class DspTone : public ::testing::TestWithParam<ToneCase> {};

TEST_P(DspTone, LandsAtBinPlusHalfAndMatchesReference) {
    const auto [n, cycles] = GetParam();
    DspProcessor processor(n, 1.0f);
    const auto block = tone(n, cycles, 0.5f);
    const SpectrumFrame frame = processor.process(block);

    // Entry j holds bin (j + floor(N/2)) mod N, so bin k sits at entry
    // (k - floor(N/2)) mod N: (k + N/2) mod N for even N, one further right
    // for odd N.
    const long size = static_cast<long>(n);
    const auto expected_index = static_cast<std::size_t>(((cycles - size / 2) % size + size) % size);
    const auto peak = std::max_element(frame.begin(), frame.end());
    EXPECT_EQ(static_cast<std::size_t>(peak - frame.begin()), expected_index);
    expect_matches_reference(frame, reference_power(block, n), 60.0);
}

INSTANTIATE_TEST_SUITE_P(
    SizesAndBins, DspTone,
    ::testing::Values(ToneCase{8, 1}, ToneCase{8, -1}, ToneCase{8, 3}, ToneCase{7, 2}, ToneCase{7, -3},
                      ToneCase{9, 4}, ToneCase{4, -1}, ToneCase{1024, 5}, ToneCase{1024, -5},
                      ToneCase{1024, 511}, ToneCase{1000, 17}, ToneCase{1000, -250}, ToneCase{1000, 499},
                      ToneCase{1001, -500}, ToneCase{4096, -2048}));

TEST(DspProcessor, NoiseMatchesReferenceForEvenOddAndNonPowerOfTwoSizes) {
    for (std::size_t n : {7u, 64u, 1000u, 1024u}) {
        DspProcessor processor(n, 1.0f);
        const auto block = noise(n, static_cast<unsigned>(n));
        expect_matches_reference(processor.process(block), reference_power(block, n), 30.0);
    }
}

TEST(DspProcessor, MeanCoversTheWholeBlockButOnlyFirstNSamplesAreTransformed) {
    const std::size_t n = 256;
    auto block = noise(n + n / 2, 7);
    for (std::size_t i = n; i < block.size(); ++i) block[i] += IqSample(3.0f, -1.0f);  // shifts the mean only
    DspProcessor processor(n, 1.0f);
    expect_matches_reference(processor.process(block), reference_power(block, n), 30.0);
}

TEST(DspProcessor, ConstantBlockStaysSilent) {
    // Constants whose block sums are exact in float, so the mean removal leaves
    // exactly zero.
    for (std::size_t n : {8u, 1000u, 1023u}) {
        for (IqSample c : {IqSample(0.25f, -0.5f), IqSample(1.0f, 0.0f), IqSample(-3.0f, 2.0f)}) {
            DspProcessor processor(n, 0.5f);
            const std::vector<IqSample> block(n, c);
            SpectrumFrame frame;
            for (int i = 0; i < 3; ++i) frame = processor.process(block);
            for (float v : frame) ASSERT_EQ(v, -100.0f) << "n " << n;
        }
    }
}

TEST(DspProcessor, HalfAlphaApproachesSteadyLevelByTheAveragingRule) {
    const std::size_t n = 64;
    const long cycles = 6;
    // A windowed tone's peak bin has amplitude A * sum(w) = A * (N - 1) / 2;
    // choose A for a -40 dB peak.
    const float amplitude = static_cast<float>(0.01 / ((n - 1) / 2.0));
    const auto block = tone(n, cycles, amplitude);
    const std::size_t peak = cycles + n / 2;

    DspProcessor plain(n, 1.0f);
    const SpectrumFrame d = plain.process(block);
    ASSERT_NEAR(d[peak], -40.0, kDbTolerance);

    DspProcessor averaging(n, 0.5f);
    SpectrumFrame previous(n, -100.0f);
    const double expected_peak[] = {-70.0, -55.0, -47.5, -43.75};
    for (double expected : expected_peak) {
        const SpectrumFrame frame = averaging.process(block);
        EXPECT_NEAR(frame[peak], expected, kDbTolerance);
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_FLOAT_EQ(frame[k], previous[k] * 0.5f + d[k] * 0.5f) << k;
        }
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), averaging.average().begin()));
        previous = frame;
    }
}

TEST(DspProcessor, AlphaSetBeforeACallIsUsedForThatCall) {
    const std::size_t n = 128;
    const auto block = noise(n, 3);
    DspProcessor processor(n, 0.1f);
    const SpectrumFrame first = processor.process(block);
    processor.alpha = 1.0f;
    const SpectrumFrame second = processor.process(block);
    DspProcessor plain(n, 1.0f);
    EXPECT_EQ(second, plain.process(block));
    EXPECT_NE(first, second);
}

TEST(DspProcessor, TinySizesGiveFiniteFramesOfTheirSize) {
    for (std::size_t n : {0u, 1u, 2u}) {
        DspProcessor processor(n, 0.5f);
        const auto block = noise(std::max<std::size_t>(n, 1), 11);
        for (int i = 0; i < 3; ++i) {
            const SpectrumFrame frame = processor.process(block);
            ASSERT_EQ(frame.size(), n);
            EXPECT_TRUE(all_finite(frame)) << "n " << n;
        }
        for (float w : processor.window()) EXPECT_TRUE(std::isfinite(w));
    }
}

TEST(DspProcessor, PlansOnlyLengthsFftwsIntTakes) {
    EXPECT_EQ(fft_plan_length(0), std::nullopt);
    EXPECT_EQ(fft_plan_length(2), 2);
    EXPECT_EQ(fft_plan_length(max_fft_size), static_cast<int>(max_fft_size));
    EXPECT_EQ(fft_plan_length(static_cast<std::size_t>(std::numeric_limits<int>::max())),
              std::numeric_limits<int>::max());
    EXPECT_EQ(fft_plan_length(static_cast<std::size_t>(std::numeric_limits<int>::max()) + 1), std::nullopt);
    EXPECT_EQ(fft_plan_length(std::size_t{1} << 40), std::nullopt);
    EXPECT_EQ(fft_plan_length(std::numeric_limits<std::size_t>::max()), std::nullopt);
}

TEST(DspProcessor, ShortBlockIsZeroPaddedNotOverread) {
    const std::size_t n = 64;
    auto block = noise(n / 2, 5);
    DspProcessor processor(n, 1.0f);
    const SpectrumFrame frame = processor.process(block);

    // The same samples after mean removal, then zeros; the reference's own
    // mean removal finds only rounding left to remove.
    IqSample mean{};
    for (const auto& s : block) mean += s;
    mean /= static_cast<float>(block.size());
    std::vector<IqSample> padded(n);
    for (std::size_t i = 0; i < block.size(); ++i) padded[i] = block[i] - mean;
    ASSERT_TRUE(all_finite(frame));
    expect_matches_reference(frame, reference_power(padded, n), 20.0);
}

TEST(DspProcessor, MovedProcessorKeepsItsPlanAndAverage) {
    const std::size_t n = 100;
    const auto block = noise(n, 9);
    DspProcessor original(n, 0.5f);
    const SpectrumFrame first = original.process(block);
    DspProcessor moved(std::move(original));
    DspProcessor twin(n, 0.5f);
    (void)twin.process(block);
    EXPECT_EQ(moved.process(block), twin.process(block));
    DspProcessor assigned(8, 1.0f);
    assigned = std::move(moved);
    EXPECT_EQ(assigned.fft_size(), n);
    EXPECT_EQ(assigned.process(block), twin.process(block));
    EXPECT_NE(first, twin.process(block));
}

TEST(DspProcessor, ProcessorsPlannedOnManyThreadsAtOnceAgree) {
    const std::size_t n = 1000;
    const auto block = noise(n, 21);
    DspProcessor single(n, 1.0f);
    const SpectrumFrame expected = single.process(block);
    std::vector<SpectrumFrame> results(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                DspProcessor processor(n, 1.0f);
                DspProcessor other(64 + t + static_cast<std::size_t>(round), 1.0f);
                results[t] = processor.process(block);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& frame : results) EXPECT_EQ(frame, expected);
}

// The dB pass alone, on bins with zero imaginary part so the power is re^2.
class DspPowerDb : public ::testing::TestWithParam<bool> {
protected:
    void run(std::span<const IqSample> bins, std::span<float> avg, float alpha) {
        if (GetParam()) {
            detail::average_power_db_baseline(bins, avg, alpha);
        } else {
            average_power_db(bins, avg, alpha);
        }
    }
};

TEST_P(DspPowerDb, WithinATenThousandthOfADecibelFromSubnormalToHuge) {
    std::vector<IqSample> bins;
    for (double exponent = -46.0; exponent <= 38.5; exponent += 0.0007) {
        bins.emplace_back(static_cast<float>(std::pow(10.0, exponent / 2.0)), 0.0f);
    }
    bins.emplace_back(std::sqrt(FLT_MIN), 0.0f);
    bins.emplace_back(std::sqrt(FLT_MAX), 0.0f);
    std::vector<float> avg(bins.size(), 12.0f);
    run(bins, avg, 1.0f);
    for (std::size_t k = 0; k < bins.size(); ++k) {
        const float p = bins[k].real() * bins[k].real();
        ASSERT_NEAR(avg[k], to_db(p), 1e-4) << "power " << p;
    }
}

TEST_P(DspPowerDb, ZeroAndNotANumberGiveMinusHundredAndInfinityStaysFinite) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<IqSample> bins = {{0.0f, 0.0f}, {-0.0f, 0.0f}, {nan, 0.0f}, {0.0f, nan},
                                        {inf, 0.0f},  {1e-30f, 0.0f}, {1e30f, 1e30f}};
    std::vector<float> avg(bins.size(), 5.0f);
    run(bins, avg, 1.0f);
    EXPECT_EQ(avg[0], -100.0f);
    EXPECT_EQ(avg[1], -100.0f);
    EXPECT_EQ(avg[2], -100.0f);
    EXPECT_EQ(avg[3], -100.0f);
    const double largest_db = 10.0 * std::log10(static_cast<double>(FLT_MAX));
    EXPECT_NEAR(avg[4], largest_db, 1e-3);
    EXPECT_EQ(avg[5], -100.0f);  // 1e-60 underflows to a power of zero
    EXPECT_NEAR(avg[6], largest_db, 1e-3);

    // An overflowing bin cannot poison the running average for good.
    run(bins, avg, 1.0f);
    for (float v : avg) EXPECT_TRUE(std::isfinite(v));
}

TEST_P(DspPowerDb, BlendsWithTheRunningAverageOnEveryLengthOfRun) {
    for (std::size_t length = 1; length <= 19; ++length) {
        std::vector<IqSample> bins(length);
        std::vector<float> avg(length);
        for (std::size_t k = 0; k < length; ++k) {
            bins[k] = IqSample(0.1f * static_cast<float>(k + 1), 0.05f);
            avg[k] = -60.0f + static_cast<float>(k);
        }
        const std::vector<float> before = avg;
        run(bins, avg, 0.25f);
        for (std::size_t k = 0; k < length; ++k) {
            const double d = to_db(std::norm(std::complex<double>(bins[k])));
            EXPECT_NEAR(avg[k], before[k] * 0.75 + d * 0.25, 1e-4) << length << " " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(DispatchedAndBaseline, DspPowerDb, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "baseline" : "dispatched"; });

// ---- the spectrum thread ----

struct SpectrumThreadRig {
    explicit SpectrumThreadRig(std::size_t block_capacity, float alpha)
        : blocks(make_channel<IqBlock>(block_capacity)),
          frames(make_channel<SpectrumFrame>(4)),
          shared_alpha(make_shared_float(alpha)) {}

    void start(std::size_t n) {
        thread = std::thread(run_spectrum_thread, std::move(blocks.receiver), std::move(frames.sender),
                             shared_alpha, shared_rate, n);
    }

    ~SpectrumThreadRig() {
        blocks.sender.release();
        if (thread.joinable()) thread.join();
    }

    // Hands a block over on a bounded channel, waiting for room: on a channel
    // of capacity 1 its acceptance proves the previous block was taken.
    SendStatus hand_over(const IqBlock& block) {
        SendStatus status = SendStatus::Full;
        while ((status = blocks.sender.try_send(block)) == SendStatus::Full) std::this_thread::yield();
        return status;
    }

    // Queues `count` noise blocks, closes the channel and runs the thread over
    // them to its end; the blocks sent.
    std::vector<IqBlock> run_over_queued(std::size_t n, unsigned count, unsigned seed) {
        std::vector<IqBlock> sent;
        for (unsigned i = 0; i < count; ++i) {
            sent.push_back(noise(n, seed + i));
            EXPECT_EQ(blocks.sender.try_send(sent.back()), SendStatus::Sent) << i;
        }
        blocks.sender.release();
        start(n);
        thread.join();
        return sent;
    }

    Channel<IqBlock> blocks;
    Channel<SpectrumFrame> frames;
    SharedFloat shared_alpha;
    SharedFloat shared_rate;  // null: a step of one block each
    std::thread thread;
};

TEST(SpectrumThread, AlphaChangeTakesEffectOnTheVeryNextBlock) {
    const std::size_t n = 256;
    SpectrumThreadRig rig(4, 0.1f);
    rig.start(n);
    const auto first_block = noise(n, 1);
    const auto second_block = tone(n, 20, 0.3f);

    rig.hand_over(first_block);
    const auto first = rig.frames.receiver.recv();
    ASSERT_TRUE(first.has_value());
    DspProcessor slow(n, 0.1f);
    EXPECT_EQ(*first, slow.process(first_block));

    rig.shared_alpha->store(1.0f);
    rig.hand_over(second_block);
    const auto second = rig.frames.receiver.recv();
    ASSERT_TRUE(second.has_value());
    DspProcessor plain(n, 1.0f);
    EXPECT_EQ(*second, plain.process(second_block));
    expect_matches_reference(*second, reference_power(second_block, n), 60.0);

    rig.blocks.sender.release();
    rig.thread.join();
}

TEST(SpectrumThread, EndsWhenBlocksCloseAfterProcessingWhatIsQueued) {
    const std::size_t n = 128;
    SpectrumThreadRig rig(4, 0.5f);
    const std::vector<IqBlock> sent = rig.run_over_queued(n, 4, 100);

    DspProcessor expected(n, 0.5f);
    for (const auto& block : sent) {
        const auto frame = rig.frames.receiver.try_recv();
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(*frame, expected.process(block));
    }
    EXPECT_TRUE(rig.frames.receiver.closed());
}

// The per-bin maximum of frames[first..last].
SpectrumFrame peak_of(const std::vector<SpectrumFrame>& frames, std::size_t first, std::size_t last) {
    SpectrumFrame peak = frames[first];
    for (std::size_t i = first + 1; i <= last; ++i) {
        for (std::size_t k = 0; k < peak.size(); ++k) peak[k] = std::max(peak[k], frames[i][k]);
    }
    return peak;
}

// While the UI loop has not taken its frames, the steps are not lost: the next
// frame that finds room carries each bin's highest value since the last one,
// so every step shows in exactly one frame.
TEST(SpectrumThread, FullFrameChannelKeepsEachBinsPeakUntilThereIsRoom) {
    const std::size_t n = 128;
    SpectrumThreadRig rig(1, 0.5f);
    rig.start(n);
    std::vector<IqBlock> sent;
    for (unsigned i = 0; i < 8; ++i) sent.push_back(noise(n, 200 + i));
    std::vector<SpectrumFrame> expected;
    DspProcessor reference(n, 0.5f);
    for (const auto& block : sent) expected.push_back(reference.process(block));

    // Block 7 accepted means block 6 was taken, so block 5 is done: frames 1
    // to 4 fill the channel and step 5 waits.
    for (std::size_t i = 0; i < 7; ++i) rig.hand_over(sent[i]);
    for (std::size_t i = 0; i < 4; ++i) {
        const auto frame = rig.frames.receiver.recv();
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(*frame, expected[i]) << i;
    }
    rig.hand_over(sent[7]);
    rig.blocks.sender.release();
    rig.thread.join();
    std::size_t next = 4;  // the first step not yet in a frame
    while (auto frame = rig.frames.receiver.try_recv()) {
        std::size_t last = next;
        while (last < expected.size() && *frame != peak_of(expected, next, last)) ++last;
        ASSERT_LT(last, expected.size()) << "a frame that is not the peak of the steps since the last one";
        next = last + 1;
    }
    EXPECT_EQ(next, expected.size());
}

// Above the highest RTL-SDR rate a step takes several blocks: their mean
// power is what enters the average, so the average keeps its pace in seconds.
TEST(SpectrumSteps, FasterRadiosCombineBlocksIntoOneStepOfTheirMeanPower) {
    const std::pair<double, std::size_t> steps[] = {
        {250e3, 1}, {3.2e6, 1}, {3.3e6, 2}, {10e6, 4}, {20e6, 7}, {std::nan(""), 1}, {-1.0, 1}, {1e300, 3125}};
    for (const auto& [rate, blocks] : steps) EXPECT_EQ(blocks_per_step(rate), blocks) << rate;

    const std::size_t n = 64;
    const std::vector<IqSample> blocks[] = {tone(n, 5, 0.5f), tone(n, -9, 0.25f), noise(n, 7)};
    DspProcessor combined(n, 1.0f);
    std::vector<double> mean_power(n, 0.0);
    for (const auto& block : blocks) {
        combined.gather(block);
        const auto power = reference_power(block, n);
        for (std::size_t k = 0; k < n; ++k) mean_power[k] += power[k] / 3.0;
    }
    combined.finish_step();
    EXPECT_EQ(combined.gathered(), 0u);
    expect_matches_reference(SpectrumFrame(combined.average().begin(), combined.average().end()), mean_power, 60.0);

    // A step of one block is exactly a plain one.
    DspProcessor one(n, 0.3f);
    DspProcessor plain(n, 0.3f);
    for (const auto& block : blocks) {
        one.gather(block);
        one.finish_step();
        plain.update(block);
        EXPECT_TRUE(std::equal(one.average().begin(), one.average().end(), plain.average().begin()));
    }
}

// At the rate the UI loop publishes, the thread makes a step of
// blocks_per_step blocks: 10 Msps, four blocks a frame.
TEST(SpectrumThread, AFastRadiosBlocksMakeOneStepAFrame) {
    const std::size_t n = 128;
    SpectrumThreadRig rig(8, 0.5f);
    rig.shared_rate = make_shared_float(10e6f);
    const std::vector<IqBlock> sent = rig.run_over_queued(n, 8, 300);

    DspProcessor expected(n, 0.5f);
    for (std::size_t step = 0; step < 2; ++step) {
        for (std::size_t i = 0; i < 4; ++i) expected.gather(sent[step * 4 + i]);
        expected.finish_step();
        const auto frame = rig.frames.receiver.try_recv();
        ASSERT_TRUE(frame.has_value()) << step;
        EXPECT_TRUE(std::equal(frame->begin(), frame->end(), expected.average().begin())) << step;
    }
    EXPECT_FALSE(rig.frames.receiver.try_recv().has_value());
}

TEST(SpectrumThread, KeepsTakingBlocksWhenTheUiHasGone) {
    const std::size_t n = 64;
    SpectrumThreadRig rig(1, 1.0f);
    rig.frames.receiver.release();
    rig.start(n);
    // Each acceptance on the one-place channel means the thread took the block
    // before; a thread that stopped at a failed frame send would close it.
    for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(rig.hand_over(noise(n, i)), SendStatus::Sent) << i;
    rig.blocks.sender.release();
    rig.thread.join();
}

}  // namespace
}  // namespace tidelark
