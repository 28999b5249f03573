#pragma once
// Stereo decision from the pilot windows, with hysteresis: on after three
// windows in a row each show a pilot of at least on_level (RMS, in the units
// of the input) that holds at least half of its band's power; off once the
// last three windows' mean level falls below off_level or their mean purity
// below a quarter. Noise alone spreads its power over the whole band, so it
// never holds the share that a pilot does.

#include "blocks/pll.hpp"

namespace tidelark::blocks {

class StereoDecision {
public:
    StereoDecision(float on_level, float off_level) : on_level_(on_level), off_level_(off_level) {}
    void reset();
    void update(const PilotWindow& w);
    bool on() const { return on_; }
    // Mean RMS level of the last three windows while on, else 0.
    float level() const { return on_ ? mean_level() : 0.0f; }
    // 0 (mono) .. 1 (full stereo): the pilot's purity mapped onto a ramp.
    float blend_target() const;

private:
    float mean_level() const;
    float mean_purity() const;

    float on_level_;
    float off_level_;
    float levels_[3] = {};
    float purities_[3] = {};
    int next_ = 0;
    bool on_ = false;
};

}  // namespace tidelark::blocks
