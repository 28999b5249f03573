#pragma once
// Polyphase FIR decimator for complex samples and real taps: of every `factor`
// inputs it keeps one output, and computes only that one. An output is due
// after every factor-th input (the first after input factor - 1), so a block
// whose length the factor divides gives exactly length / factor outputs. The
// history starts as zeros.

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace tidelark::blocks {

class IqDecimator {
public:
    using Sample = std::complex<float>;

    // Taps {1} and factor 1: samples pass unchanged.
    IqDecimator() : IqDecimator(std::vector<float>{1.0f}, 1) {}
    IqDecimator(std::span<const float> taps, unsigned factor);

    void reset();
    unsigned factor() const { return factor_; }
    std::size_t length() const { return length_; }

    // Most outputs `n` inputs can give.
    std::size_t max_outputs(std::size_t n) const { return n / factor_ + 1; }

    // Writes the outputs due within `in` to `out` (room for max_outputs) and
    // returns their number. `in` and `out` may be the same array.
    std::size_t process(const Sample* in, std::size_t n, Sample* out);
    // The same, with every input sample that has a non-finite part taken as 0
    // on its way into the history (one pass instead of a guard pass first).
    std::size_t process_finite(const Sample* in, std::size_t n, Sample* out);

private:
    static constexpr std::size_t kChunk = 2048;

    std::size_t run_chunk(const Sample* in, std::size_t n, Sample* out, bool guard);

    std::vector<float> taps_;  // reversed, each twice (for re and im), zeros in front
    std::size_t window_ = 1;   // samples under the taps, padding included
    std::size_t length_ = 1;   // the real taps
    unsigned factor_ = 1;
    unsigned phase_ = 0;       // inputs since the last output
    bool identity_ = true;
    std::vector<float> buf_;   // window_ - 1 samples of history, then the chunk
};

}  // namespace tidelark::blocks
