/*
 * Decides from a block's mean magnitude and a linear threshold whether sound passes; -20 dB
 * converts to 0.1.
 */
#include "demod/squelch.hpp"

#include <cmath>

namespace tidelark {

float db_to_linear(float db) { return std::pow(10.0f, db / 20.0f); }

float mean_magnitude(std::span<const IqSample> block) {
    if (block.empty()) return 0.0f;
    float sum = 0.0f;
    for (const IqSample& s : block) sum += std::sqrt(s.real() * s.real() + s.imag() * s.imag());
    return sum / static_cast<float>(block.size());
}

bool squelch_open(std::span<const IqSample> block, float squelch_lin) {
    if (squelch_lin <= 0.0f) return true;
    // Negated so that a NaN mean, which compares false, leaves the squelch open.
    return !(squelch_lin > mean_magnitude(block));
}

}  // namespace tidelark
