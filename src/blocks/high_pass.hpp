#pragma once
// Butterworth high-pass of even order, as a cascade of biquads (bilinear
// transform, corner pre-warped), transposed direct form II. Its coefficients
// come from hertz and the sample rate, so it behaves the same at every rate.
// Used to take the sub-audible tone out of the audio when tone squelch is on.

#include <array>
#include <cmath>
#include <cstddef>

namespace tidelark::blocks {

class HighPass {
public:
    static constexpr std::size_t kMaxSections = 5;
    static constexpr double kToneCornerHz = 300.0;
    static constexpr unsigned kToneOrder = 8;

    HighPass() = default;
    // order: even, 2 to 2 * kMaxSections (others are rounded into that range).
    HighPass(double corner_hz, double rate_hz, unsigned order = kToneOrder);

    void reset();
    // False once an overflow upstream has left a non-finite memory.
    bool finite() const;
    // `out` may be `in`. Returns n.
    std::size_t process(const float* in, std::size_t n, float* out);
    std::size_t sections() const { return sections_; }

private:
    struct Section {
        float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
        float s1 = 0.0f, s2 = 0.0f;
        float step(float x) {
            const float y = b0 * x + s1;
            s1 = b1 * x - a1 * y + s2;
            s2 = b2 * x - a2 * y;
            return y;
        }
    };

    std::array<Section, kMaxSections> section_{};
    std::size_t sections_ = 0;
};

}  // namespace tidelark::blocks
