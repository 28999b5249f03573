#pragma once
// What an 8-bit radio does to the band on its way out: an IQ mixer whose Q
// branch has a gain and phase error, a DC offset from the local oscillator's
// leakage, and an ADC of a few bits that rounds and clips.

#include <complex>
#include <optional>
#include <span>

#include "device_options.hpp"

namespace tidelark::devices {

class RadioImpairments {
public:
    explicit RadioImpairments(const DeviceOptions& options);

    bool active() const { return imbalanced_ || offset_ || steps_; }

    // In this order: I' = I, Q' = (1 + iq_gain)(Q cos phi + I sin phi); then
    // plus the DC offset; then each of I and Q rounded to k / M with
    // M = 2^(bits-1) - 1 and k clamped to -M..M. What `corrected` names is left
    // out: the radio's own correction has removed it before the converter.
    void apply(std::span<std::complex<float>> samples, OwnCorrection corrected = {}) const;

private:
    bool imbalanced_ = false;
    bool offset_ = false;
    float q_from_q_ = 1.0f;
    float q_from_i_ = 0.0f;
    std::complex<float> dc_{};
    std::optional<float> steps_;  // M
};

}  // namespace tidelark::devices
