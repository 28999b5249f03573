#include "demod/rds_demod.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "blocks/dot.hpp"
#include "blocks/fir_design.hpp"

namespace tidelark {

namespace {

constexpr double kTau = 2.0 * std::numbers::pi;

// The low rate aimed at: some ten samples per bit, enough for the bit clock
// to be interpolated linearly, few enough for the band-pass to stay short.
constexpr double kLowRateHz = 12000.0;
// The RDS spectrum ends at 2375 Hz (the chip rate); the band-pass passes a
// little more and must have stopped where the low rate would fold back into it.
// What folds back is mostly the stereo difference signal below 53 kHz, at
// most some 20 dB above the RDS; 50 dB puts it 30 dB below.
constexpr double kRdsBandHz = 2400.0;
constexpr double kStopAttenuationDb = 50.0;
// The subcarrier must fit below half the multiplex rate.
constexpr double kMinimumRateHz = 2.0 * (kRdsSubcarrierHz + kRdsBandHz) + 1000.0;
// The matched filter spans the symbol and its shaping tails, in bits.
constexpr double kPulseStartBits = -1.0;
constexpr double kPulseEndBits = 1.5;
// The bit clock's line is averaged over about this many bits.
constexpr double kClockAverageBits = 150.0;
// Carrier loop: noise bandwidth in Hz and damping. Wide enough to pull in a
// few hertz of subcarrier error (a sample clock 100 ppm off moves 57 kHz by
// 5.7 Hz), narrow enough to stay put in noise.
constexpr double kLoopBandwidthHz = 10.0;
constexpr double kLoopDamping = 0.7071;

// Root-raised-cosine of roll-off 1, `u` in chips; 4/pi at 0.
double rrc_unity_rolloff(double u) {
    const double denominator = 1.0 - 16.0 * u * u;
    if (std::fabs(denominator) < 1e-9) return 1.0;
    return 4.0 * std::cos(kTau * u) / (std::numbers::pi * denominator);
}

}  // namespace

double rds_biphase_pulse(double t) { return rrc_unity_rolloff(2.0 * t) - rrc_unity_rolloff(2.0 * t - 1.0); }

RdsDemodulator::RdsDemodulator(double mpx_rate) { set_rate(mpx_rate); }

void RdsDemodulator::set_rate(double mpx_rate) {
    design(mpx_rate);
    reset();
}

void RdsDemodulator::design(double mpx_rate) {
    mpx_rate_ = mpx_rate;
    band_re_.clear();
    band_im_.clear();
    band_pass_length_ = 0;
    matched_.clear();
    if (!(mpx_rate >= kMinimumRateHz) || !std::isfinite(mpx_rate)) {
        decimation_ = 0;
        low_rate_ = 0.0;
        history_.clear();
        ring_.clear();
        return;
    }
    decimation_ = std::max<std::size_t>(1, static_cast<std::size_t>(mpx_rate / kLowRateHz));
    low_rate_ = mpx_rate / static_cast<double>(decimation_);
    design_band_pass(mpx_rate);
    design_matched_filter();

    const double bits_per_sample = kRdsBitRate / low_rate_;
    clock_step_ = bits_per_sample;
    clock_turn_ = std::polar(1.0, -kTau * bits_per_sample);
    line_keep_ = std::exp(-bits_per_sample / kClockAverageBits);

    const double symbol_time = 1.0 / kRdsBitRate;
    const double omega_t = 2.0 * kLoopBandwidthHz * symbol_time / (kLoopDamping + 1.0 / (4.0 * kLoopDamping));
    loop_alpha_ = 2.0 * kLoopDamping * omega_t;
    loop_beta_ = omega_t * omega_t;
}

// Complex band-pass: the low-pass shifted up to the subcarrier. Its output at
// input n times e^(-j w0 n) is the baseband, so the mixing happens only at the
// outputs kept.
void RdsDemodulator::design_band_pass(double mpx_rate) {
    const std::vector<double> low_pass = blocks::lowpass_taps_double(
        {kRdsBandHz, low_rate_ - kRdsBandHz, mpx_rate, kStopAttenuationDb, 1.0});
    const double w0 = kTau * kRdsSubcarrierHz / mpx_rate;
    const std::size_t n = low_pass.size();
    const std::size_t window = blocks::dot_padded(n);
    band_pass_length_ = n;
    band_re_.assign(window, 0.0f);
    band_im_.assign(window, 0.0f);
    for (std::size_t k = 0; k < n; ++k) {
        const double angle = std::remainder(w0 * static_cast<double>(k), kTau);
        band_re_[window - 1 - k] = static_cast<float>(low_pass[k] * std::cos(angle));
        band_im_[window - 1 - k] = static_cast<float>(low_pass[k] * std::sin(angle));
    }
    history_.assign(window - 1 + kChunk, 0.0f);
    mix_step_ = std::polar(1.0, -std::remainder(w0 * static_cast<double>(decimation_), kTau));
}

// Correlation with the symbol over its span.
void RdsDemodulator::design_matched_filter() {
    const double bits_per_sample = kRdsBitRate / low_rate_;
    const auto length = static_cast<std::size_t>(std::ceil((kPulseEndBits - kPulseStartBits) / bits_per_sample)) + 1;
    std::vector<double> pulse(length);
    double energy = 0.0;
    for (std::size_t i = 0; i < length; ++i) {
        pulse[i] = rds_biphase_pulse(kPulseStartBits + static_cast<double>(i) * bits_per_sample);
        energy += pulse[i] * pulse[i];
    }
    matched_window_ = blocks::dot_padded(2 * length) / 2;
    matched_.assign(2 * matched_window_, 0.0f);
    const std::size_t front = matched_window_ - length;
    for (std::size_t i = 0; i < length; ++i) {
        const auto rounded = static_cast<float>(pulse[i]);
        const auto tap = static_cast<float>(rounded / std::sqrt(energy));
        matched_[2 * (front + i)] = tap;
        matched_[2 * (front + i) + 1] = tap;
    }
    ring_.assign(4 * matched_window_, 0.0f);
}

void RdsDemodulator::reset() {
    std::fill(history_.begin(), history_.end(), 0.0f);
    std::fill(ring_.begin(), ring_.end(), 0.0f);
    until_output_ = decimation_;
    mix_ = {1.0, 0.0};
    ring_pos_ = 0;
    clock_phase_ = 0.0;
    clock_ = {1.0, 0.0};
    line_ = {};
    peak_ = 0.0;
    last_offset_ = 0.0;
    last_z_ = {};
    carrier_phase_ = 0.0;
    carrier_freq_ = 0.0;
    last_decision_ = false;
    symbols_ = 0;
    bit_ready_ = false;
}

double RdsDemodulator::carrier_offset_hz() const { return carrier_freq_ * kRdsBitRate / kTau; }

void RdsDemodulator::process(std::span<const float> mpx, std::vector<std::uint8_t>& bits) {
    run(mpx, nullptr, bits);
}

void RdsDemodulator::process(std::span<const float> mpx, std::span<const std::complex<float>> pilot,
                             std::vector<std::uint8_t>& bits) {
    run(mpx.first(std::min(mpx.size(), pilot.size())), pilot.data(), bits);
}

void RdsDemodulator::run(std::span<const float> mpx, const std::complex<float>* pilot,
                         std::vector<std::uint8_t>& bits) {
    if (decimation_ == 0) return;
    const std::size_t window = band_re_.size();
    const std::size_t keep = window - 1;
    while (!mpx.empty()) {
        const std::size_t n = std::min(kChunk, mpx.size());
        std::memcpy(history_.data() + keep, mpx.data(), n * sizeof(float));
        // Outputs are due after chunk inputs until_output_ - 1, then every
        // decimation_ inputs; the window of the one after input `at` starts
        // at history_[at].
        std::size_t at = until_output_ - 1;
        for (; at < n; at += decimation_) {
            const blocks::EvenOdd re = blocks::dot_even_odd(history_.data() + at, band_re_.data(), window);
            const blocks::EvenOdd im = blocks::dot_even_odd(history_.data() + at, band_im_.data(), window);
            take_band_output({re.even + re.odd, im.even + im.odd}, pilot != nullptr ? pilot + at : nullptr, bits);
        }
        until_output_ = at - n + 1;
        std::memmove(history_.data(), history_.data() + n, keep * sizeof(float));
        mpx = mpx.subspan(n);
        if (pilot != nullptr) pilot += n;
    }
}

// One output of the band-pass, taken after the input whose pilot phasor is
// `pilot` (if any): brought down to baseband and on to the bit decisions.
void RdsDemodulator::take_band_output(std::complex<float> band, const std::complex<float>* pilot,
                                      std::vector<std::uint8_t>& bits) {
    std::complex<float> mix(static_cast<float>(mix_.real()), static_cast<float>(mix_.imag()));
    mix_ *= mix_step_;
    mix_ *= 1.5 - 0.5 * std::norm(mix_);  // keeps |mix_| at 1 against rounding
    if (pilot != nullptr) {
        const std::complex<float> p = *pilot;
        const std::complex<float> cube = p * p * p;
        const float magnitude = std::abs(cube);
        // A pilot phasor that is not a number or zero leaves the fixed
        // subcarrier in charge for this sample.
        if (magnitude > 0.0f && std::isfinite(magnitude)) mix = std::conj(cube) / magnitude;
    }
    take_low_rate(band * mix);
    if (bit_ready_) {
        bits.push_back(pending_bit_);
        bit_ready_ = false;
    }
}

void RdsDemodulator::take_low_rate(std::complex<float> baseband) {
    const std::size_t length = matched_window_;
    ring_pos_ = ring_pos_ + 1 == length ? 0 : ring_pos_ + 1;
    ring_[2 * ring_pos_] = ring_[2 * (ring_pos_ + length)] = baseband.real();
    ring_[2 * ring_pos_ + 1] = ring_[2 * (ring_pos_ + length) + 1] = baseband.imag();
    const blocks::EvenOdd sum = blocks::dot_even_odd(ring_.data() + 2 * (ring_pos_ + 1), matched_.data(), 2 * length);
    const std::complex<float> z(sum.even, sum.odd);

    // The squared magnitude peaks once per bit, at the symbol's centre; its
    // line at the bit rate, taken against the local clock, says where.
    line_ = line_keep_ * line_ + static_cast<double>(std::norm(z)) * clock_;
    double offset = clock_phase_ - peak_;
    offset -= std::floor(offset);
    if (offset < last_offset_ - 0.5) {
        const double span = offset + 1.0 - last_offset_;
        const auto mu = static_cast<float>(span > 0.0 ? (1.0 - last_offset_) / span : 0.0);
        take_symbol(last_z_ + mu * (z - last_z_));
        // The peak moves a little from bit to bit; a move later than this
        // instant must not bring the same strobe round again.
        peak_ = -std::arg(line_) / kTau;
        offset = clock_phase_ - peak_;
        offset -= std::floor(offset);
        if (offset > 0.5) offset = 0.0;
    }
    last_offset_ = offset;
    last_z_ = z;
    clock_phase_ += clock_step_;
    clock_phase_ -= std::floor(clock_phase_);
    clock_ *= clock_turn_;
    clock_ *= 1.5 - 0.5 * std::norm(clock_);
}

void RdsDemodulator::take_symbol(std::complex<float> s) {
    const std::complex<double> rotated =
        std::complex<double>(s) * std::complex<double>(std::cos(carrier_phase_), -std::sin(carrier_phase_));
    const bool decision = rotated.real() > 0.0;
    const double magnitude = std::abs(rotated);
    const double error = magnitude > 0.0 ? (decision ? rotated.imag() : -rotated.imag()) / magnitude : 0.0;
    carrier_freq_ += loop_beta_ * error;
    carrier_phase_ = std::remainder(carrier_phase_ + carrier_freq_ + loop_alpha_ * error, kTau);
    pending_bit_ = decision != last_decision_ ? 1 : 0;
    bit_ready_ = symbols_ > 0;
    last_decision_ = decision;
    ++symbols_;
}

}  // namespace tidelark
