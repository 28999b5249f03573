#pragma once
// Sideband filter: a complex band-pass on complex samples whose output is the
// real part, the audio of one sideband. With the band above 0 Hz it plays the
// upper sideband and rejects the lower, below 0 Hz the other way round.

#include <complex>
#include <cstddef>
#include <vector>

namespace tidelark::blocks {

class SidebandFilter {
public:
    using Sample = std::complex<float>;

    SidebandFilter() : SidebandFilter(std::vector<Sample>{Sample(1.0f, 0.0f)}) {}
    explicit SidebandFilter(const std::vector<Sample>& taps);

    void reset();
    std::size_t length() const { return length_; }
    // out[i] = Re(sum over k of taps[k] * in[i - k]); returns n.
    std::size_t process(const Sample* in, std::size_t n, float* out);

private:
    static constexpr std::size_t kChunk = 2048;

    std::vector<float> taps_;  // reversed, as (re, -im) pairs, zeros in front
    std::size_t window_ = 1;
    std::size_t length_ = 1;
    std::vector<float> buf_;
};

}  // namespace tidelark::blocks
