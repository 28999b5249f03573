#pragma once
// Measurements on a demodulator's audio, shared by its tests: feeding IQ
// through it in blocks, and a tone's amplitude, frequency and SINAD.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "demod/demodulator.hpp"
#include "demod_signals.hpp"

namespace tidelark::testing {

// Feeds the signal through the demodulator in blocks, collecting the audio.
inline std::vector<float> run(Demodulator& demod, const IqBlock& signal, std::size_t block = 4096) {
    std::vector<float> all;
    std::vector<float> audio;
    for (std::size_t start = 0; start < signal.size(); start += block) {
        const std::size_t n = std::min(block, signal.size() - start);
        demod.process(std::span<const IqSample>(signal).subspan(start, n), audio);
        all.insert(all.end(), audio.begin(), audio.end());
    }
    return all;
}

// Amplitude of the component at `freq` (Goertzel), over x[skip..].
inline double tone_amplitude(const std::vector<float>& x, double rate, double freq, std::size_t skip) {
    const double w = kTau * freq / rate;
    double re = 0.0;
    double im = 0.0;
    std::size_t n = 0;
    for (std::size_t i = skip; i < x.size(); ++i, ++n) {
        re += x[i] * std::cos(w * static_cast<double>(i));
        im -= x[i] * std::sin(w * static_cast<double>(i));
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(n);
}

// Frequency from the first and last rising zero crossings (interpolated), the
// DC removed first.
inline double zero_crossing_frequency(const std::vector<float>& x, double rate, std::size_t skip) {
    double mean = 0.0;
    for (std::size_t i = skip; i < x.size(); ++i) mean += x[i];
    mean /= static_cast<double>(x.size() - skip);
    double first = -1.0;
    double last = -1.0;
    int crossings = 0;
    for (std::size_t i = skip + 1; i < x.size(); ++i) {
        const double a = x[i - 1] - mean;
        const double b = x[i] - mean;
        if (a < 0.0 && b >= 0.0) {
            const double at = static_cast<double>(i - 1) + a / (a - b);
            if (first < 0.0) first = at;
            last = at;
            ++crossings;
        }
    }
    if (crossings < 2) return 0.0;
    return (crossings - 1) / ((last - first) / rate);
}

// SINAD of a tone at a known frequency: the whole signal's power over what is
// left once the tone (and DC) is fitted out, in dB.
inline double sinad_db(const std::vector<float>& x, double rate, double freq, std::size_t skip) {
    double sc = 0, ss = 0, cc = 0, xs = 0, xc = 0, sum = 0;
    const std::size_t n = x.size() - skip;
    for (std::size_t i = skip; i < x.size(); ++i) sum += x[i];
    const double mean = sum / static_cast<double>(n);
    for (std::size_t i = skip; i < x.size(); ++i) {
        const double s = std::sin(kTau * freq * i / rate);
        const double c = std::cos(kTau * freq * i / rate);
        ss += s * s, cc += c * c, sc += s * c;
        xs += (x[i] - mean) * s, xc += (x[i] - mean) * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det;
    const double b = (xc * ss - xs * sc) / det;
    double total = 0, residual = 0;
    for (std::size_t i = skip; i < x.size(); ++i) {
        const double v = x[i] - mean;
        const double r = v - a * std::sin(kTau * freq * i / rate) - b * std::cos(kTau * freq * i / rate);
        total += v * v;
        residual += r * r;
    }
    return 10.0 * std::log10(total / residual);
}

inline double db(double x) { return 20.0 * std::log10(x); }

}  // namespace tidelark::testing
