#pragma once
// An averaged power spectrum for measuring images and spurs far down: frames
// of `size` points, no overlap, under a 4-term Blackman-Harris window, whose
// sidelobes (-92 dB) keep a strong tone a few bins away out of the bins
// measured.

#include <fftw3.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <vector>

namespace tidelark {

inline double blackman_harris(std::size_t i, std::size_t size) {
    const double t = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(size);
    return 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
}

// |X_k|^2 averaged over the whole frames in x, bin 0 at 0 Hz.
inline std::vector<double> averaged_spectrum(const std::vector<std::complex<float>>& x, std::size_t size) {
    std::vector<double> power(size, 0.0);
    fftwf_complex* buf = fftwf_alloc_complex(size);
    fftwf_plan plan = fftwf_plan_dft_1d(static_cast<int>(size), buf, buf, FFTW_FORWARD, FFTW_ESTIMATE);
    std::vector<float> window(size);
    for (std::size_t i = 0; i < size; ++i) window[i] = static_cast<float>(blackman_harris(i, size));
    const std::size_t frames = x.size() / size;
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t i = 0; i < size; ++i) {
            buf[i][0] = x[f * size + i].real() * window[i];
            buf[i][1] = x[f * size + i].imag() * window[i];
        }
        fftwf_execute(plan);
        for (std::size_t i = 0; i < size; ++i) {
            power[i] += (double{buf[i][0]} * buf[i][0] + double{buf[i][1]} * buf[i][1]) / static_cast<double>(frames);
        }
    }
    fftwf_destroy_plan(plan);
    fftwf_free(buf);
    return power;
}

}  // namespace tidelark
