/*
 * Filters and thins a complex stream by running fir_run over a buffer that holds past samples
 * followed by the new chunk. Both public calls cut their input into chunks for run_chunk, which
 * appends a chunk, computes the outputs due and carries the tail and the phase over. The stream
 * may therefore be split over calls at any point without shifting the output grid.
 */
#include "blocks/fir_decimator.hpp"

#include <algorithm>
#include <cstring>

#include "blocks/dot.hpp"
#include "blocks/non_finite.hpp"

namespace tidelark::blocks {

IqDecimator::IqDecimator(std::span<const float> taps, unsigned factor)
    : length_(std::max<std::size_t>(1, taps.size())), factor_(std::max(1u, factor)) {
    identity_ = factor_ == 1 && taps.size() == 1 && taps[0] == 1.0f;
    const std::size_t floats = dot_padded(2 * length_);
    window_ = floats / 2;
    taps_.assign(floats, 0.0f);
    // Newest sample last in the window: tap k multiplies the sample k back.
    for (std::size_t k = 0; k < taps.size(); ++k) {
        const std::size_t at = window_ - 1 - k;
        taps_[2 * at] = taps[k];
        taps_[2 * at + 1] = taps[k];
    }
    if (taps.empty()) taps_[2 * (window_ - 1)] = taps_[2 * (window_ - 1) + 1] = 1.0f;
    buf_.assign(2 * (window_ - 1 + kChunk), 0.0f);
}

void IqDecimator::reset() {
    std::fill(buf_.begin(), buf_.end(), 0.0f);
    phase_ = 0;
}

std::size_t IqDecimator::process(const Sample* in, std::size_t n, Sample* out) {
    if (identity_) {
        if (out != in) std::memmove(static_cast<void*>(out), in, n * sizeof(Sample));
        return n;
    }
    std::size_t produced = 0;
    for (std::size_t start = 0; start < n; start += kChunk) {
        // In-place use works because run_chunk copies its chunk before writing, and produced never
        // exceeds start, so no unread input is overwritten.
        produced += run_chunk(in + start, std::min(kChunk, n - start), out + produced, false);
    }
    return produced;
}

std::size_t IqDecimator::process_finite(const Sample* in, std::size_t n, Sample* out) {
    if (identity_) {
        copy_finite(in, n, out);
        return n;
    }
    std::size_t produced = 0;
    for (std::size_t start = 0; start < n; start += kChunk) {
        produced += run_chunk(in + start, std::min(kChunk, n - start), out + produced, true);
    }
    return produced;
}

std::size_t IqDecimator::run_chunk(const Sample* in, std::size_t n, Sample* out, bool guard) {
    const std::size_t history = window_ - 1;
    float* buf = buf_.data();
    if (guard) {
        copy_finite(in, n, reinterpret_cast<Sample*>(buf + 2 * history));
    } else {
        std::memcpy(buf + 2 * history, in, n * sizeof(Sample));
    }
    // The first output is due after input (factor - 1 - phase).
    const std::size_t produced = fir_run(buf, taps_.data(), 2 * window_, factor_ - 1 - phase_, n, factor_, true,
                                         reinterpret_cast<float*>(out));
    // Counting inputs from 0, factor 4 and phase 0 with n = 10 give outputs after inputs 3 and 7
    // and leave phase 2; the next is due after input 1 of the next chunk.
    phase_ = static_cast<unsigned>((phase_ + n) % factor_);
    // The ranges overlap when the chunk is shorter than the history, so memcpy would not do.
    std::memmove(buf, buf + 2 * n, 2 * history * sizeof(float));
    return produced;
}

}  // namespace tidelark::blocks
