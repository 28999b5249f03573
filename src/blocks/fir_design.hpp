#pragma once
// Linear-phase FIR design by the Kaiser-windowed sinc: pure functions that
// return taps, computed in double precision and handed out as floats.

#include <complex>
#include <cstddef>
#include <vector>

namespace tidelark::blocks {

// A low-pass: flat to pass_hz, at least atten_db down from stop_hz on, at a
// sample rate of rate_hz; gain at 0 Hz.
struct LowpassSpec {
    double pass_hz = 0.0;
    double stop_hz = 0.0;
    double rate_hz = 1.0;
    double atten_db = 80.0;
    double gain = 1.0;
};

// Kaiser's beta for a stop-band attenuation in dB.
double kaiser_beta(double atten_db);

// Number of taps Kaiser's formula asks for (odd, at least 1).
std::size_t kaiser_length(double atten_db, double transition_hz, double rate_hz);

// Kaiser window of n points.
std::vector<double> kaiser_window(std::size_t n, double beta);

// Symmetric low-pass taps in double precision. A spec that cannot be met at
// the rate (a pass band reaching Nyquist, a stop band beyond it, or a pass band
// not below the stop band) gives the single tap {gain}: no filtering.
std::vector<double> lowpass_taps_double(const LowpassSpec& spec);
std::vector<float> lowpass_taps(const LowpassSpec& spec);

// Complex band-pass passing low_hz..high_hz (both may be negative) with
// transitions transition_hz wide outside them: the low-pass prototype of half
// the width, shifted to the band's centre. Gain 1 in the band.
std::vector<std::complex<float>> complex_bandpass_taps(double low_hz, double high_hz, double transition_hz,
                                                       double rate_hz, double atten_db);

// Response of real taps at frequency f (Hz) for a sample rate, in double.
std::complex<double> response(const std::vector<float>& taps, double f_hz, double rate_hz);
std::complex<double> response(const std::vector<std::complex<float>>& taps, double f_hz, double rate_hz);

}  // namespace tidelark::blocks

namespace tidelark::blocks {

// Symmetric taps (odd count 2*half+1) that undo the droop of the phase-
// difference discriminator, sin(pi f/fs) / (pi f/fs), over 0..band_hz: a
// least-squares fit in double precision.
std::vector<float> discriminator_droop_taps(double band_hz, double rate_hz, std::size_t half = 3);

}  // namespace tidelark::blocks
