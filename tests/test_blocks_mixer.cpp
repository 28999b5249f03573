// The mixer: offsets brought to 0 Hz, the phase carried across blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "blocks/mixer.hpp"

using namespace tidelark::blocks;

namespace {

constexpr double kTau = 2.0 * std::numbers::pi;
using IqSample = std::complex<float>;
using IqBlock = std::vector<IqSample>;

}  // namespace

TEST(Mixer, BringsTheOffsetToZeroHertz) {
    const double fs = 1e6;
    IqBlock tone(static_cast<std::size_t>(fs * 0.01));
    // The phase is reduced to within half a turn in double before narrowing: by the last sample it
    // is about 7756 rad, where neighbouring floats lie some 5e-4 rad apart.
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = std::polar(1.0f, static_cast<float>(std::remainder(kTau * 123456.0 * i / fs, kTau)));
    Mixer mixer(static_cast<float>(fs));
    mixer.set_offset(123456.0);
    IqBlock out(tone.size());
    mixer.process(tone.data(), tone.size(), out.data());
    for (std::size_t i = 0; i < out.size(); i += 97) {
        EXPECT_NEAR(out[i].real(), 1.0f, 2e-3) << i;
        EXPECT_NEAR(out[i].imag(), 0.0f, 2e-3) << i;
    }
}

TEST(Mixer, PhaseCarriesAcrossBlocksAndOffsetChanges) {
    const IqBlock ones(5000, IqSample(1.0f, 0.0f));
    Mixer whole(2.4e6f);
    Mixer split(2.4e6f);
    whole.set_offset(-310000.0);
    split.set_offset(-310000.0);
    IqBlock a(5000);
    IqBlock b(5000);
    whole.process(ones.data(), ones.size(), a.data());
    split.process(ones.data(), 1234, b.data());
    // The second call has to start from the phase the first one left. At -310 kHz, 1234 samples
    // make 159.39 turns, so a restart from zero would show as a 0.39 turn error.
    split.process(ones.data() + 1234, ones.size() - 1234, b.data() + 1234);
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_NEAR(a[i].real(), b[i].real(), 1e-5) << i;
        ASSERT_NEAR(a[i].imag(), b[i].imag(), 1e-5) << i;
    }

    // Change the offset mid-stream: the output of a constant input turns by
    // -dphi per sample, with no jump at the change.
    Mixer mixer(2.4e6f);
    mixer.set_offset(200000.0);
    IqBlock first(3000);
    mixer.process(ones.data(), 3000, first.data());
    const float phi_before = mixer.phase();
    mixer.set_offset(-50000.0);
    EXPECT_EQ(mixer.phase(), phi_before);
    IqBlock second(3000);
    mixer.process(ones.data(), 3000, second.data());
    // The step from the last old sample to the first new one still belongs to the old offset:
    // 200000 / 2.4e6 is 1/12 turn, or -0.524 rad. The new offset first shows between second[0] and
    // second[1], as +0.131 rad.
    const float turn = std::arg(second.front() * std::conj(first.back()));
    EXPECT_NEAR(turn, -200000.0 * kTau / 2.4e6, 1e-4);
    const float next = std::arg(second[1] * std::conj(second[0]));
    EXPECT_NEAR(next, 50000.0 * kTau / 2.4e6, 1e-4);
    // With a constant input of 1, the output's angle is minus the phase that phase() gave before
    // the call. 3000 steps of 1/12 turn make 250 whole turns, so the angle stays clear of
    // std::arg's wrap at pi.
    EXPECT_NEAR(std::arg(second.front()), -phi_before, 1e-4);
}

TEST(Mixer, ZeroOffsetPassesSamplesUnchanged) {
    Mixer mixer(1e6f);
    const IqBlock in = {{0.1f, 0.2f}, {-0.3f, 0.4f}};
    IqBlock out(2);
    mixer.process(in.data(), in.size(), out.data());
    EXPECT_EQ(out, in);
    EXPECT_EQ(mixer.phase(), 0.0f);
}
