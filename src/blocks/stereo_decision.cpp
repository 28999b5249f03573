/*
 * Decides between mono and stereo from a ring of the last three pilot windows. update() stores a
 * window and then moves the on/off state, which gates level() and blend_target().
 */
#include "blocks/stereo_decision.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace tidelark::blocks {

void StereoDecision::reset() {
    std::fill(std::begin(levels_), std::end(levels_), 0.0f);
    std::fill(std::begin(purities_), std::end(purities_), 0.0f);
    next_ = 0;
    on_ = false;
}

void StereoDecision::update(const PilotWindow& w) {
    // A value that is not finite counts as 0, so it cannot stick in the means.
    levels_[next_] = std::isfinite(w.amplitude) ? w.amplitude * 0.70710678f : 0.0f;
    purities_[next_] = std::isfinite(w.purity) ? w.purity : 0.0f;
    next_ = (next_ + 1) % 3;
    if (!on_) {
        bool all = true;
        for (int i = 0; i < 3; ++i) all = all && levels_[i] >= on_level_ && purities_[i] >= 0.5f;
        on_ = all;
    } else if (mean_level() < off_level_ || mean_purity() < 0.25f) {
        on_ = false;
    }
}

float StereoDecision::mean_level() const { return (levels_[0] + levels_[1] + levels_[2]) / 3.0f; }
float StereoDecision::mean_purity() const { return (purities_[0] + purities_[1] + purities_[2]) / 3.0f; }

float StereoDecision::blend_target() const {
    if (!on_) return 0.0f;
    // Purity 0.25 gives 0, 0.425 gives 0.5 and 0.6 or more gives 1.
    return std::clamp((mean_purity() - 0.25f) / 0.35f, 0.0f, 1.0f);
}

}  // namespace tidelark::blocks
