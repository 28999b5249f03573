#pragma once
// How far the resampling ratio may be trimmed to follow the sound card's
// clock: shared by the steering that computes the trim and the demodulator
// that applies it.

namespace tidelark {

// At most this far from the exact ratio (0.2 %).
inline constexpr double kMaxRateTrim = 0.002;

}  // namespace tidelark
