#pragma once
// The ranges of the settings, in one place: the configuration reader refuses
// what lies outside them, the command line refuses it as a usage error, and
// the keys clamp to the same ends, so whatever the keys reach is saved as a
// file that loads again.

#include <cmath>

namespace tidelark {

// From `low` to `high`, both included.
struct FloatRange {
    float low;
    float high;
};

// The weight of the newest spectrum frame in the running average.
inline constexpr FloatRange avg_alpha_range{0.05f, 1.0f};
// dB; the rig control's SQL level 0 to 1 spans this range.
inline constexpr FloatRange squelch_db_range{-80.0f, 0.0f};
// dB
inline constexpr FloatRange volume_db_range{-40.0f, 20.0f};

// Hz: the tone a CW carrier plays at.
inline constexpr FloatRange cw_pitch_hz_range{200.0f, 2000.0f};
// Hz of the audio: where the manual notch sits.
inline constexpr FloatRange notch_hz_range{100.0f, 5000.0f};

// False for not a number. The float settings are compared as floats: a value
// read from a file is first narrowed as it is stored, so the written form of
// any float in the range (0.05f is 0.05000000074505806) is in it again.
constexpr bool contains(FloatRange range, float value) { return value >= range.low && value <= range.high; }

// At -1000000 ppm the tuning correction divides by zero; below, it flips sign.
inline constexpr double ppm_floor = -1000000.0;

// The rules of the settings given as doubles; not a number and the infinities
// never pass, as they would reach the radio or the signal chain as garbage.

// No radio tunes below 0 Hz.
inline bool is_valid_frequency(double hz) { return hz >= 0.0 && std::isfinite(hz); }
inline bool is_valid_sample_rate(double hz) { return hz > 0.0 && std::isfinite(hz); }
// Any finite gain: the radio's range is applied once the radio is open.
inline bool is_valid_gain(double db) { return std::isfinite(db); }
inline bool is_valid_ppm(double ppm) { return ppm > ppm_floor && std::isfinite(ppm); }

}  // namespace tidelark
