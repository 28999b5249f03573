/*
 * Filters complex samples in chunks, each laid behind the window_ - 1 samples before it. That
 * history is carried from chunk to chunk and call to call, so splitting the input differently
 * leaves the filter's alignment unchanged.
 */
#include "blocks/sideband_filter.hpp"

#include <algorithm>
#include <cstring>

#include "blocks/dot.hpp"

namespace tidelark::blocks {

SidebandFilter::SidebandFilter(const std::vector<Sample>& taps) : length_(std::max<std::size_t>(1, taps.size())) {
    const std::size_t floats = dot_padded(2 * length_);
    window_ = floats / 2;
    taps_.assign(floats, 0.0f);
    // Re(h * x) = h.re * x.re - h.im * x.im: pairs (h.re, -h.im) against (x.re, x.im).
    for (std::size_t k = 0; k < taps.size(); ++k) {
        // taps[0] goes last, opposite the newest sample. With no taps given the row stays all
        // zero.
        const std::size_t at = window_ - 1 - k;
        taps_[2 * at] = taps[k].real();
        taps_[2 * at + 1] = -taps[k].imag();
    }
    buf_.assign(2 * (window_ - 1 + kChunk), 0.0f);
}

void SidebandFilter::reset() { std::fill(buf_.begin(), buf_.end(), 0.0f); }

std::size_t SidebandFilter::process(const Sample* in, std::size_t n, float* out) {
    const std::size_t history = window_ - 1;
    for (std::size_t start = 0; start < n; start += kChunk) {
        const std::size_t len = std::min(kChunk, n - start);
        float* buf = buf_.data();
        std::memcpy(buf + 2 * history, in + start, len * sizeof(Sample));
        fir_run(buf, taps_.data(), 2 * window_, 0, len, 1, false, out + start);
        // The two ranges overlap when len is below history, hence memmove.
        std::memmove(buf, buf + 2 * len, 2 * history * sizeof(float));
    }
    return n;
}

}  // namespace tidelark::blocks
