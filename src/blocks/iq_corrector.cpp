#include "blocks/iq_corrector.hpp"

#include <algorithm>
#include <cmath>

namespace tidelark::blocks {

namespace {

// The share of the gap a one-pole average closes over n samples with time
// constant tau: the same in seconds at every rate and for every chunk length.
double pole_step(std::size_t n, double tau_seconds, double rate_hz) {
    return -std::expm1(-static_cast<double>(n) / (tau_seconds * rate_hz));
}

}  // namespace

IqCorrector::IqCorrector(double rate_hz)
    : samples_per_second_(rate_hz),
      dc_step_(pole_step(kChunk, kDcSeconds, rate_hz)),
      balance_step_(pole_step(kChunk, kBalanceSeconds, rate_hz)) {}

// Until a time constant's worth of samples has been seen the averages are
// plain means of all so far: a fresh start (or a reset after a retune) has the
// offset out within a chunk or two instead of a few kDcSeconds, so it does not
// read as a wholly improper signal and pull w while the slow mean catches up.
double IqCorrector::step(std::size_t n, double whole_chunk, double tau_seconds) const {
    const double pole = n == kChunk ? whole_chunk : pole_step(n, tau_seconds, samples_per_second_);
    return std::max(pole, static_cast<double>(n) / (seen_ + static_cast<double>(n)));
}

void IqCorrector::reset() {
    mean_ = {};
    improper_ = {};
    power_ = 0.0;
    weight_ = {};
    seen_ = 0.0;
}

bool IqCorrector::finite() const {
    return std::isfinite(mean_.real()) && std::isfinite(mean_.imag()) && std::isfinite(improper_.real()) &&
           std::isfinite(improper_.imag()) && std::isfinite(power_) && std::isfinite(weight_.real()) &&
           std::isfinite(weight_.imag());
}

std::size_t IqCorrector::process_in_place(Sample* x, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
        const std::size_t len = std::min(kChunk, n - done);
        learn(correct_chunk(x + done, len), len);
        done += len;
    }
    return n;
}

// y = xc + w*conj(xc) in real terms: y_re = (1 + w_re)*xc_re + w_im*xc_im,
// y_im = w_im*xc_re + (1 - w_re)*xc_im. The sums are float within a chunk
// (kChunk terms lose nothing that matters) and kept in sixteen lanes so that the
// loop vectorises without reordering a single sum.
IqCorrector::ChunkSums IqCorrector::correct_chunk(Sample* x, std::size_t n) const {
    constexpr std::size_t kLanes = 16;
    float* v = reinterpret_cast<float*>(x);
    const float mr = static_cast<float>(mean_.real());
    const float mi = static_cast<float>(mean_.imag());
    const float a_re = static_cast<float>(1.0 + weight_.real());
    const float a_im = static_cast<float>(1.0 - weight_.real());
    const float c = static_cast<float>(weight_.imag());
    float re[kLanes] = {}, im[kLanes] = {}, rr[kLanes] = {}, ii[kLanes] = {}, ri[kLanes] = {};
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (std::size_t k = 0; k < kLanes; ++k) {
            const float xr = v[2 * (i + k)] - mr;
            const float xi = v[2 * (i + k) + 1] - mi;
            v[2 * (i + k)] = a_re * xr + c * xi;
            v[2 * (i + k) + 1] = c * xr + a_im * xi;
            re[k] += xr;
            im[k] += xi;
            rr[k] += xr * xr;
            ii[k] += xi * xi;
            ri[k] += xr * xi;
        }
    }
    for (std::size_t k = 0; i < n; ++i, ++k) {
        const float xr = v[2 * i] - mr;
        const float xi = v[2 * i + 1] - mi;
        v[2 * i] = a_re * xr + c * xi;
        v[2 * i + 1] = c * xr + a_im * xi;
        re[k] += xr;
        im[k] += xi;
        rr[k] += xr * xr;
        ii[k] += xi * xi;
        ri[k] += xr * xi;
    }
    ChunkSums sums;
    for (std::size_t k = 0; k < kLanes; ++k) {
        sums.re += re[k];
        sums.im += im[k];
        sums.rr += rr[k];
        sums.ii += ii[k];
        sums.ri += ri[k];
    }
    return sums;
}

void IqCorrector::learn(const ChunkSums& sums, std::size_t n) {
    const double count = static_cast<double>(n);
    const std::complex<double> chunk_mean(sums.re / count, sums.im / count);
    // The chunk's statistics are of xc, centred on the mean in force while it
    // ran; the raw mean is that mean plus what remained.
    mean_ += step(n, dc_step_, kDcSeconds) * chunk_mean;
    const std::complex<double> chunk_improper((sums.rr - sums.ii) / count, 2.0 * sums.ri / count);
    const double chunk_power = (sums.rr + sums.ii) / count;
    const double k = step(n, balance_step_, kBalanceSeconds);
    improper_ += k * (chunk_improper - improper_);
    power_ += k * (chunk_power - power_);
    seen_ += count;
    solve_weight();
}

void IqCorrector::solve_weight() {
    if (!(power_ > 0.0)) {
        weight_ = {};
        return;
    }
    // |C| <= P always holds for true averages; rounding may cross it.
    const double q = std::sqrt(std::max(0.0, power_ * power_ - std::norm(improper_)));
    weight_ = -improper_ / (power_ + q);
}

}  // namespace tidelark::blocks
