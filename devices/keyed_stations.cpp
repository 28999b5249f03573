/*
 * Synthesises narrow-FM stations that key on and off and adds them to blocks of IQ samples.
 * KeyedSchedule draws alternating silences and transmissions from a seed, and keyed_schedule lists
 * the same draws as intervals, so expected times follow the schedule the stations are keyed by.
 * tune turns frequencies into phase steps and must run before add, which does nothing while the
 * rate is zero. Each add continues from the last through time_s_ and each station's phases and
 * amplitude.
 */
#include "keyed_stations.hpp"

#include "synth_band.hpp"

#include <algorithm>
#include <cmath>

namespace tidelark::devices {
namespace {

uint64_t splitmix64(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace

KeyedSchedule::KeyedSchedule(uint64_t seed, unsigned k, KeyedRange on, KeyedRange off)
    : on_range_(on), off_range_(off), state_(seed + (uint64_t{k} + 1) * 0x9E3779B97F4A7C15ULL) {
    next_edge_ = draw(off_range_);
}

double KeyedSchedule::draw(KeyedRange range) {
    // The top 53 bits over 2^53 give u in [0, 1), exact in a double. Equal bounds still use up a
    // draw, so the sequence keeps its place.
    const double u = static_cast<double>(splitmix64(state_) >> 11) / 9007199254740992.0;
    return range.low_s + u * (range.high_s - range.low_s);
}

void KeyedSchedule::advance() {
    // Flipped first, so the draw takes the range of the state just entered.
    on_ = !on_;
    next_edge_ += draw(on_ ? on_range_ : off_range_);
}

std::vector<KeyedInterval> keyed_schedule(uint64_t seed, unsigned k, double until_s, KeyedRange on, KeyedRange off) {
    std::vector<KeyedInterval> out;
    KeyedSchedule schedule(seed, k, on, off);
    while (schedule.next_edge() < until_s) {
        const double start = schedule.next_edge();
        schedule.advance();
        out.push_back({start, schedule.next_edge()});
        schedule.advance();
    }
    return out;
}

KeyedStations::KeyedStations(const KeyedLayout& layout) : layout_(layout) {
    phasor_table();
    stations_.reserve(layout.count);
    for (unsigned k = 0; k < layout.count; ++k) stations_.push_back(Station{KeyedSchedule(layout.seed, k, layout.on, layout.off)});
}

void KeyedStations::tune(double center_hz, double rate_hz) {
    rate_hz_ = rate_hz;
    deviation_scale_ = keyed_deviation_hz / rate_hz * 4294967296.0;
    // Amplitude change per sample: 1/4800 at 2.4 MHz, and at most 1 when the ramp is shorter than
    // a sample.
    ramp_step_ = static_cast<float>(1.0 / std::max(1.0, keyed_ramp_s * rate_hz));
    for (unsigned k = 0; k < stations_.size(); ++k) {
        Station& s = stations_[k];
        const double offset = layout_.base_hz + k * layout_.step_hz - center_hz;
        // The offset, the deviation and 3 kHz more must fit in half the rate: at 2.4 MHz a station
        // up to 1194500 Hz from the centre is in view.
        s.in_view = std::abs(offset) + keyed_deviation_hz + 3000.0 <= rate_hz / 2.0;
        s.carrier_step = phase_step(offset, rate_hz);
        s.tone_step = phase_step(keyed_tone_hz(k), rate_hz);
    }
}

void KeyedStations::add(std::span<std::complex<float>> out, float level) {
    if (stations_.empty() || rate_hz_ <= 0) return;
    const double t0 = time_s_;
    const double t_end = t0 + static_cast<double>(out.size()) / rate_hz_;
    for (Station& s : stations_) {
        if (s.in_view) {
            add_station(s, out, level, t0);
        } else {
            // Out of view the schedule still runs, so the station is where
            // its schedule says when it comes into view.
            while (s.schedule.next_edge() < t_end) s.schedule.advance();
            s.amplitude = s.schedule.on() ? 1.0f : 0.0f;
        }
    }
    time_s_ = t_end;
}

// Runs the samples up to each keying edge with the state before it; a ramp
// starts half its length before the edge, so the amplitude passes one half
// on the schedule's time.
void KeyedStations::add_station(Station& s, std::span<std::complex<float>> out, float level, double t0) {
    const PhasorTable& table = phasor_table();
    const float gain = level * keyed_level;
    const float deviation = static_cast<float>(deviation_scale_);
    size_t i = 0;
    while (i < out.size()) {
        const double ramp_start = s.schedule.next_edge() - keyed_ramp_s / 2.0;
        // First sample at or after the ramp's start, counted from the start of this block. An edge
        // beyond the block is cut to its end and left for a later call.
        const double at = std::ceil((ramp_start - t0) * rate_hz_);
        const size_t edge = at <= static_cast<double>(i) ? i : static_cast<size_t>(std::min(at, static_cast<double>(out.size())));
        if (edge == i && at <= static_cast<double>(i)) {
            s.schedule.advance();
            continue;
        }
        const float target = s.schedule.on() ? 1.0f : 0.0f;
        float amplitude = s.amplitude;
        if (amplitude == 0.0f && target == 0.0f) {
            i = edge;
            continue;
        }
        for (; i < edge; ++i) {
            amplitude = target > amplitude ? std::min(target, amplitude + ramp_step_) : std::max(target, amplitude - ramp_step_);
            const float message = table[s.tone_phase >> phasor_table_shift].imag();
            // Goes through int32_t because a negative float has no defined conversion to unsigned.
            // Being in view needs a rate of at least 11 kHz, which keeps the swing within range;
            // the phase wraps at 2^32, one full turn.
            s.carrier_phase += s.carrier_step + static_cast<uint32_t>(static_cast<int32_t>(deviation * message));
            s.tone_phase += s.tone_step;
            out[i] += gain * amplitude * table[s.carrier_phase >> phasor_table_shift];
        }
        s.amplitude = amplitude;
    }
}

}  // namespace tidelark::devices
