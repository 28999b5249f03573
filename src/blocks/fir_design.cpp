/*
 * Turns band edges in hertz into filter taps, and evaluates the response of given taps. The
 * low-pass path estimates a length, builds a window of that length, multiplies it into a sinc and
 * scales the result; the complex band-pass rotates such a low-pass to its centre. The droop
 * compensator is separate: it solves a small least-squares problem for symmetric taps. Nothing is
 * kept between calls.
 */
#include "blocks/fir_design.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tidelark::blocks {

namespace {

constexpr double kPi = std::numbers::pi;

// Modified Bessel function of the first kind, order 0, by its power series.
double bessel_i0(double x) {
    double sum = 1.0;
    double term = 1.0;
    const double q = x * x / 4.0;
    for (int k = 1; k < 200; ++k) {
        term *= q / (static_cast<double>(k) * k);
        sum += term;
        // All terms are positive, and one this small against the sum is below double rounding, so
        // adding it would change nothing.
        if (term < sum * 1e-17) break;
    }
    return sum;
}

bool meetable(const LowpassSpec& s) {
    // A NaN frequency fails these comparisons; the isfinite test also catches a bad attenuation or
    // gain.
    return s.rate_hz > 0.0 && s.pass_hz >= 0.0 && s.stop_hz > s.pass_hz && s.stop_hz <= 0.5 * s.rate_hz &&
           std::isfinite(s.pass_hz + s.stop_hz + s.rate_hz + s.atten_db + s.gain);
}

}  // namespace

double kaiser_beta(double a) {
    if (a > 50.0) return 0.1102 * (a - 8.7);
    if (a >= 21.0) return 0.5842 * std::pow(a - 21.0, 0.4) + 0.07886 * (a - 21.0);
    return 0.0;
}

std::size_t kaiser_length(double atten_db, double transition_hz, double rate_hz) {
    const double df = transition_hz / rate_hz;
    if (!(df > 0.0)) return 1;
    const double n = std::ceil((atten_db - 7.95) / (14.36 * df)) + 1.0;
    auto len = static_cast<std::size_t>(std::clamp(n, 1.0, 1e6));
    // Setting the low bit makes the count odd, which gives the filter a centre tap. For 80 dB and
    // 2000 Hz at 48000 Hz, the formula gives 121 + 1 = 122, returned as 123.
    return len | 1u;
}

std::vector<double> kaiser_window(std::size_t n, double beta) {
    std::vector<double> w(n, 1.0);
    // One point would make m zero and the ratio below 0/0; zero points would wrap n - 1.
    if (n < 2) return w;
    const double denom = bessel_i0(beta);
    const double m = static_cast<double>(n - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const double r = 2.0 * static_cast<double>(i) / m - 1.0;
        w[i] = bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / denom;
    }
    return w;
}

std::vector<double> lowpass_taps_double(const LowpassSpec& spec) {
    if (!meetable(spec)) return {std::isfinite(spec.gain) ? spec.gain : 1.0};
    // Kaiser's length estimate falls short by a dB or two at high attenuations.
    const std::size_t n = kaiser_length(spec.atten_db + 3.0, spec.stop_hz - spec.pass_hz, spec.rate_hz);
    // Beta comes from the attenuation asked for, without the 3 dB margin, so the margin goes
    // wholly into extra taps.
    const std::vector<double> w = kaiser_window(n, kaiser_beta(spec.atten_db));
    const double fc = 0.5 * (spec.pass_hz + spec.stop_hz) / spec.rate_hz;  // cycles per sample
    const double mid = 0.5 * static_cast<double>(n - 1);
    std::vector<double> h(n);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) - mid;
        // With n odd, mid is a whole number and t hits 0 exactly at the centre tap, where the
        // quotient is 0/0 and its limit is 2 * fc.
        const double sinc = t == 0.0 ? 2.0 * fc : std::sin(2.0 * kPi * fc * t) / (kPi * t);
        h[i] = sinc * w[i];
        sum += h[i];
    }
    // The sum of the taps is the response at 0 Hz, so this makes that gain exact up to rounding.
    for (double& v : h) v *= spec.gain / sum;
    return h;
}

std::vector<float> lowpass_taps(const LowpassSpec& spec) {
    const std::vector<double> h = lowpass_taps_double(spec);
    return std::vector<float>(h.begin(), h.end());
}

std::vector<std::complex<float>> complex_bandpass_taps(double low_hz, double high_hz, double transition_hz,
                                                       double rate_hz, double atten_db) {
    const double half = 0.5 * (high_hz - low_hz);
    const double centre = 0.5 * (high_hz + low_hz);
    const std::vector<double> proto =
        lowpass_taps_double({half, half + transition_hz, rate_hz, atten_db, 1.0});
    const double mid = 0.5 * static_cast<double>(proto.size() - 1);
    std::vector<std::complex<float>> taps(proto.size());
    for (std::size_t i = 0; i < proto.size(); ++i) {
        // Measuring the angle from the middle keeps the centre tap real and the outer taps
        // conjugate pairs, so the phase stays linear. A band of -3000 to 1000 Hz gives half = 2000
        // and centre = -1000. The single-tap fallback has angle 0 and stays 1.
        const double angle = 2.0 * kPi * centre / rate_hz * (static_cast<double>(i) - mid);
        taps[i] = std::complex<float>(static_cast<float>(proto[i] * std::cos(angle)),
                                      static_cast<float>(proto[i] * std::sin(angle)));
    }
    return taps;
}

std::complex<double> response(const std::vector<float>& taps, double f_hz, double rate_hz) {
    std::complex<double> sum = 0.0;
    for (std::size_t i = 0; i < taps.size(); ++i) {
        sum += static_cast<double>(taps[i]) * std::polar(1.0, -2.0 * kPi * f_hz / rate_hz * static_cast<double>(i));
    }
    return sum;
}

std::complex<double> response(const std::vector<std::complex<float>>& taps, double f_hz, double rate_hz) {
    std::complex<double> sum = 0.0;
    for (std::size_t i = 0; i < taps.size(); ++i) {
        sum += std::complex<double>(taps[i]) * std::polar(1.0, -2.0 * kPi * f_hz / rate_hz * static_cast<double>(i));
    }
    return sum;
}

}  // namespace tidelark::blocks

namespace tidelark::blocks {

std::vector<float> discriminator_droop_taps(double band_hz, double rate_hz, std::size_t half) {
    // G(w) = c0 + 2 * sum ck cos(k w) fitted to (w/2) / sin(w/2) on a grid.
    const std::size_t m = half + 1;
    std::vector<double> ata(m * m, 0.0);
    std::vector<double> atb(m, 0.0);
    // The cap keeps the fit below Nyquist. For 5000 Hz at 25000 Hz, top is 0.4 pi and the target
    // there is about 1.069.
    const double top = std::min(band_hz / rate_hz, 0.45) * 2.0 * kPi;
    const int points = 400;
    for (int g = 0; g <= points; ++g) {
        const double w = top * g / points;
        const double target = w == 0.0 ? 1.0 : (w / 2.0) / std::sin(w / 2.0);
        std::vector<double> row(m);
        for (std::size_t k = 0; k < m; ++k) row[k] = k == 0 ? 1.0 : 2.0 * std::cos(static_cast<double>(k) * w);
        for (std::size_t i = 0; i < m; ++i) {
            atb[i] += row[i] * target;
            for (std::size_t j = 0; j < m; ++j) ata[i * m + j] += row[i] * row[j];
        }
    }
    // Gaussian elimination with partial pivoting on the small normal equations.
    for (std::size_t col = 0; col < m; ++col) {
        std::size_t pivot = col;
        for (std::size_t r = col + 1; r < m; ++r) {
            if (std::fabs(ata[r * m + col]) > std::fabs(ata[pivot * m + col])) pivot = r;
        }
        for (std::size_t j = 0; j < m; ++j) std::swap(ata[col * m + j], ata[pivot * m + j]);
        std::swap(atb[col], atb[pivot]);
        const double d = ata[col * m + col];
        // A singular system yields one unity tap instead of 2 * half + 1, so the length must be
        // read from the result. A band of 0 Hz does this when half is at least 1, since all grid
        // rows are then equal.
        if (std::fabs(d) < 1e-300) return {1.0f};
        // Clearing the column above the pivot as well as below leaves a diagonal matrix, so each
        // unknown is one division and no back substitution is needed.
        for (std::size_t r = 0; r < m; ++r) {
            if (r == col) continue;
            const double f = ata[r * m + col] / d;
            for (std::size_t j = 0; j < m; ++j) ata[r * m + j] -= f * ata[col * m + j];
            atb[r] -= f * atb[col];
        }
    }
    std::vector<float> taps(2 * half + 1);
    for (std::size_t k = 0; k < m; ++k) {
        const auto c = static_cast<float>(atb[k] / ata[k * m + k]);
        taps[half + k] = c;
        taps[half - k] = c;
    }
    return taps;
}

}  // namespace tidelark::blocks
