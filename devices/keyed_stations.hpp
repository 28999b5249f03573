#pragma once
// Stations that key up and down on a repeatable schedule, for measuring a
// scanner: `count` narrow-FM channels on a raster from `base_hz`, each
// transmitting for a while, then silent for a while, with every duration
// drawn from a generator seeded per station, so a test can compute exactly
// when each one is on the air (keyed_schedule, and the same arithmetic in a
// few lines of any language: see devices/README.md).

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

namespace tidelark::devices {

// By default every transmission lasts from keyed_on_min_s to keyed_on_max_s
// and every silence from keyed_off_min_s to keyed_off_max_s (uniform); each
// station starts silent. Keying edges are linear ramps of keyed_ramp_s,
// centred on the schedule's times.
inline constexpr double keyed_on_min_s = 0.5;
inline constexpr double keyed_on_max_s = 3.0;
inline constexpr double keyed_off_min_s = 1.0;
inline constexpr double keyed_off_max_s = 10.0;

// A range of durations in seconds, low <= high; low == high is a fixed one.
struct KeyedRange {
    double low_s;
    double high_s;
};
inline constexpr KeyedRange keyed_on_default{keyed_on_min_s, keyed_on_max_s};
inline constexpr KeyedRange keyed_off_default{keyed_off_min_s, keyed_off_max_s};

struct KeyedLayout {
    unsigned count = 0;          // 0: none
    uint64_t seed = 1;
    double base_hz = 100.9e6;    // station 0; station k at base_hz + k * step_hz
    double step_hz = 12.5e3;
    KeyedRange on = keyed_on_default;    // transmissions
    KeyedRange off = keyed_off_default;  // silences
};

inline constexpr double keyed_ramp_s = 0.002;
inline constexpr double keyed_deviation_hz = 2.5e3;
inline constexpr float keyed_level = 0.03f;  // -30 dBFS at the reference gain
// Station k's audio tone, so a listener can tell which one it hears.
inline double keyed_tone_hz(unsigned k) { return 500.0 + 25.0 * (k % 60); }

struct KeyedInterval {
    double start_s;  // since the device started streaming
    double stop_s;
};

// The draws of station k: splitmix64 from seed + (k + 1) * 0x9E3779B97F4A7C15;
// each draw u = (output >> 11) / 2^53 gives low + u * (high - low) of its
// range; the first draw is a silence, then transmission and silence take turns.
class KeyedSchedule {
public:
    KeyedSchedule(uint64_t seed, unsigned k, KeyedRange on = keyed_on_default, KeyedRange off = keyed_off_default);
    // The next time the station keys up or down (seconds since the start).
    double next_edge() const { return next_edge_; }
    bool on() const { return on_; }
    void advance();

private:
    double draw(KeyedRange range);
    KeyedRange on_range_;
    KeyedRange off_range_;
    uint64_t state_;
    double next_edge_ = 0;
    bool on_ = false;
};

// Station k's transmissions that start before until_s.
std::vector<KeyedInterval> keyed_schedule(uint64_t seed, unsigned k, double until_s,
                                          KeyedRange on = keyed_on_default, KeyedRange off = keyed_off_default);

class KeyedStations {
public:
    explicit KeyedStations(const KeyedLayout& layout);

    void tune(double center_hz, double rate_hz);
    // Adds the stations in view to `out`, which follows the samples already
    // added; `level` is the receiver's gain as a factor.
    void add(std::span<std::complex<float>> out, float level);

private:
    struct Station {
        KeyedSchedule schedule;
        uint32_t carrier_phase = 0;
        uint32_t carrier_step = 0;
        uint32_t tone_phase = 0;
        uint32_t tone_step = 0;
        float amplitude = 0;   // 0 .. 1 along the ramps
        bool in_view = false;
    };
    void add_station(Station& s, std::span<std::complex<float>> out, float level, double t0);

    KeyedLayout layout_;
    std::vector<Station> stations_;
    double rate_hz_ = 0;
    double deviation_scale_ = 0;
    float ramp_step_ = 1;
    double time_s_ = 0;     // of the next sample
};

}  // namespace tidelark::devices
