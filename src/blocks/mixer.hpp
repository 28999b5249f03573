#pragma once
// Shifts the channel at +offset Hz to 0 Hz: z = x * e^(-j*phi). The phase
// advances by dphi per sample and stays wrapped into [-pi, pi]; at dphi == 0
// the samples pass unchanged and phi stays put.

#include <complex>
#include <cstddef>

namespace tidelark::blocks {

class Mixer {
public:
    using Sample = std::complex<float>;

    explicit Mixer(float fs) : fs_(fs) {}
    // Back to phase 0; the offset stays.
    void reset() { phi_ = 0.0f; }
    void set_offset(double offset_hz);
    // Keeps phi; recomputes dphi from the current offset.
    void set_sample_rate(float fs);
    bool active() const { return dphi_ != 0.0f; }
    // The offset in force (0 when the last one set was not finite).
    double offset_hz() const { return offset_hz_; }
    // Phase for the next sample, and the step per sample (radians).
    float phase() const { return phi_; }
    float phase_step() const { return dphi_; }
    // `out` may be `in`. Returns n.
    std::size_t process(const Sample* in, std::size_t n, Sample* out);

private:
    float fs_;
    double offset_hz_ = 0.0;
    float dphi_ = 0.0f;
    float phi_ = 0.0f;
};

}  // namespace tidelark::blocks
