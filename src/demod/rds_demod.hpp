#pragma once
// RDS demodulator: from the FM discriminator's output (the multiplex signal,
// MPX) to the RDS data bits.
//
// The 57 kHz subcarrier is brought to 0 Hz and decimated in one step by a
// complex band-pass whose outputs are computed only at the low rate (about
// 12 kHz). There a filter matched to the biphase symbol (the pair of
// half-bit chips shaped by the cosine roll-off) gives one peak per bit. The
// bit clock is found from the line that the squared magnitude of that output
// shows at 1187.5 Hz, the carrier phase by a decision-directed loop running
// once per bit, and the bits are differentially decoded, which also removes the
// half-turn ambiguity of the carrier.
//
// Only the band-pass runs at the multiplex rate: two dot products per low-rate
// output, nothing per input sample but a copy. The band-pass is shifted from
// the blocks' low-pass design, and both filters run on the blocks' dot kernel.
// Given the phase of a pilot PLL, the subcarrier comes down with three times
// that phase instead of a fixed 57 kHz.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tidelark {

inline constexpr double kRdsBitRate = 1187.5;     // Hz, the pilot / 16
inline constexpr double kRdsSubcarrierHz = 57000.0;  // three times the pilot

class RdsDemodulator {
public:
    // `mpx_rate` in Hz. Below about 120 kHz the subcarrier does not fit and
    // nothing comes out.
    explicit RdsDemodulator(double mpx_rate);

    // Redesigns for another rate and forgets the signal.
    void set_rate(double mpx_rate);
    // Forgets the signal (filter memories, clock, carrier), keeps the design.
    void reset();

    // Appends the bits (0 or 1) recovered from `mpx` to `bits`. Allocates only
    // when `bits` must grow.
    void process(std::span<const float> mpx, std::vector<std::uint8_t>& bits);

    // The same with a pilot PLL's phasor e^(j*phi) for every multiplex sample
    // (the pilot being A*sin(phi); `pilot.size()` == `mpx.size()`): the
    // subcarrier comes down with e^(-j*3*phi) instead of a fixed 57 kHz, so a
    // subcarrier locked to its pilot, as broadcasters send it, leaves the
    // carrier loop a constant phase to hold, whatever the clocks' errors.
    void process(std::span<const float> mpx, std::span<const std::complex<float>> pilot,
                 std::vector<std::uint8_t>& bits);

    bool usable() const { return decimation_ > 0; }
    double decimated_rate() const { return low_rate_; }
    std::size_t band_pass_taps() const { return band_pass_length_; }
    // Carrier frequency error the loop has settled at, Hz.
    double carrier_offset_hz() const;
    // Symbols decided since the last reset.
    std::uint64_t symbols() const { return symbols_; }

private:
    static constexpr std::size_t kChunk = 2048;

    void design(double mpx_rate);
    void design_band_pass(double mpx_rate);
    void design_matched_filter();
    void run(std::span<const float> mpx, const std::complex<float>* pilot, std::vector<std::uint8_t>& bits);
    void take_band_output(std::complex<float> band, const std::complex<float>* pilot,
                          std::vector<std::uint8_t>& bits);
    void take_low_rate(std::complex<float> z);
    void take_symbol(std::complex<float> s);

    double mpx_rate_ = 0.0;
    double low_rate_ = 0.0;
    std::size_t decimation_ = 0;

    // Band-pass at 57 kHz: the real and the imaginary parts of the taps, each
    // in time-reversed order with zeros in front up to the kernel's length, so
    // that a window of input oldest first meets them directly. `history_`
    // holds the last window - 1 inputs followed by the current chunk.
    std::vector<float> band_re_;
    std::vector<float> band_im_;
    std::size_t band_pass_length_ = 0;  // the real taps
    std::vector<float> history_;
    std::size_t until_output_ = 0;  // inputs still to take before the next output
    std::complex<double> mix_{1.0, 0.0};       // e^(-j w0 n) at the next output
    std::complex<double> mix_step_{1.0, 0.0};  // its turn per output

    // Matched filter at the low rate: real taps, each twice (for re and im),
    // zeros in front up to the kernel's length, over a ring of (re, im) pairs
    // held twice over so a window is one stretch.
    std::vector<float> matched_;
    std::size_t matched_window_ = 1;  // samples under the taps, padding included
    std::vector<float> ring_;
    std::size_t ring_pos_ = 0;

    // Bit clock: its phase per low-rate sample (also as a phasor), the
    // averaged line of |z|^2 against it, and where that line puts the peak,
    // renewed once per bit.
    double clock_phase_ = 0.0;  // turns, 0..1
    double clock_step_ = 0.0;
    std::complex<double> clock_{1.0, 0.0};       // e^(-j 2 pi clock_phase_)
    std::complex<double> clock_turn_{1.0, 0.0};  // its turn per sample
    std::complex<double> line_{};
    double line_keep_ = 0.0;
    double peak_ = 0.0;         // clock phase of the symbols' centres, turns
    double last_offset_ = 0.0;  // clock phase relative to the peak at the previous sample
    std::complex<float> last_z_{};

    // Carrier loop, per symbol.
    double carrier_phase_ = 0.0;
    double carrier_freq_ = 0.0;  // radians per symbol
    double loop_alpha_ = 0.0;
    double loop_beta_ = 0.0;
    bool last_decision_ = false;
    std::uint64_t symbols_ = 0;
    // The bit of the last symbol, waiting to be appended (at most one per
    // low-rate sample).
    std::uint8_t pending_bit_ = 0;
    bool bit_ready_ = false;
};

// The biphase RDS symbol as sent: a chip at 0 and its negative at half a bit,
// each shaped by the root-raised-cosine of roll-off 1 at the chip rate (so the
// spectrum of each chip is cos(pi f / 4750 Hz) up to 2375 Hz). `t` in bits.
double rds_biphase_pulse(double t);

}  // namespace tidelark
