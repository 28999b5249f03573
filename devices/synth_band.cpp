#include "synth_band.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tidelark::devices {
namespace {

// Oscillators read one table of unit phasors indexed by the top bits of a 32-bit
// phase: 4096 entries keep it in L1 and put truncation spurs near -72 dBc
// (for the audio tones, harmonics and spurs stay below about -60 dB).
constexpr int table_bits = 12;
constexpr int table_shift = 32 - table_bits;
constexpr size_t chunk_samples = 1024;

const std::array<std::complex<float>, size_t{1} << table_bits>& phasor_table() {
    static const auto table = [] {
        std::array<std::complex<float>, size_t{1} << table_bits> t{};
        for (size_t i = 0; i < t.size(); ++i) {
            const double angle = 2.0 * std::numbers::pi * static_cast<double>(i) / t.size();
            t[i] = {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
        }
        return t;
    }();
    return table;
}

// sin of a 32-bit phase, from the table.
inline float sine(const std::array<std::complex<float>, size_t{1} << table_bits>& table, uint32_t phase) {
    return table[phase >> table_shift].imag();
}

uint64_t next_random(uint64_t& state) {
    // xorshift64*
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1DULL;
}

}  // namespace

uint32_t phase_step(double freq_hz, double rate_hz) {
    const double turns = freq_hz / rate_hz;
    const double wrapped = turns - std::floor(turns);
    return static_cast<uint32_t>(static_cast<uint64_t>(std::llround(wrapped * 4294967296.0)));
}

SynthBand::SynthBand(uint64_t seed) : rng_(seed == 0 ? 0x9E3779B97F4A7C15ULL : seed) {
    phasor_table();
    tune(100e6, 2.4e6);
}

void SynthBand::tune(double center_hz, double rate_hz) {
    for (size_t i = 0; i < band_stations.size(); ++i) {
        const Station& station = band_stations[i];
        StationState& state = states_[i];
        const double carrier = station.mode == StationMode::Usb ? station.freq_hz + station.tone_hz
                                                                : station.freq_hz;
        const double offset = carrier - center_hz;
        state.in_band = std::abs(offset) + station.half_width_hz <= rate_hz / 2.0;
        state.carrier_step = phase_step(offset, rate_hz);
        state.deviation_scale = static_cast<float>(station.deviation_hz / rate_hz * 4294967296.0);
        state.tone.step = phase_step(station.tone_hz, rate_hz);
        state.tone2.step = phase_step(station.tone2_hz, rate_hz);
        state.pilot.step = phase_step(stereo_pilot_hz, rate_hz);
    }
}

void SynthBand::generate(std::span<std::complex<float>> out) {
    while (!out.empty()) {
        const size_t n = std::min(out.size(), chunk_samples);
        generate_chunk(out.first(n));
        out = out.subspan(n);
    }
}

void SynthBand::generate_chunk(std::span<std::complex<float>> out) {
    add_noise(out);
    for (size_t i = 0; i < band_stations.size(); ++i) {
        StationState& state = states_[i];
        if (!state.in_band) continue;
        add_station(band_stations[i], state, out);
    }
}

void SynthBand::add_noise(std::span<std::complex<float>> out) {
    // Sum of two 16-bit uniforms per component: triangular, close enough to
    // Gaussian for a noise floor. Its RMS is 65536 / sqrt(6).
    const float scale = level_ * noise_rms * 2.449489743f / 65536.0f;
    for (auto& sample : out) {
        const uint64_t r = next_random(rng_);
        const auto u0 = static_cast<int32_t>(r & 0xFFFF);
        const auto u1 = static_cast<int32_t>((r >> 16) & 0xFFFF);
        const auto u2 = static_cast<int32_t>((r >> 32) & 0xFFFF);
        const auto u3 = static_cast<int32_t>(r >> 48);
        sample = {static_cast<float>(u0 + u1 - 65535) * scale,
                  static_cast<float>(u2 + u3 - 65535) * scale};
    }
}

void SynthBand::add_station(const Station& station, StationState& s,
                            std::span<std::complex<float>> out) {
    const auto& table = phasor_table();
    const float level = level_ * station.level;
    uint32_t phase = s.carrier_phase;
    switch (station.mode) {
    case StationMode::StereoFm:
        // pilot = sin(theta), subcarrier = sin(2 theta) = 2 sin(theta) cos(theta),
        // so the subcarrier is locked to the pilot by construction.
        for (auto& sample : out) {
            const float left = sine(table, s.tone.phase);
            const float right = sine(table, s.tone2.phase);
            const std::complex<float> pilot = table[s.pilot.phase >> table_shift];
            const float pilot_sin = pilot.imag();
            const float subcarrier = 2.0f * pilot_sin * pilot.real();
            const float composite =
                stereo_audio_share * (0.5f * (left + right) + 0.5f * (left - right) * subcarrier) +
                stereo_pilot_share * pilot_sin;
            phase += s.carrier_step + static_cast<uint32_t>(static_cast<int32_t>(s.deviation_scale * composite));
            sample += level * table[phase >> table_shift];
            s.tone.phase += s.tone.step;
            s.tone2.phase += s.tone2.step;
            s.pilot.phase += s.pilot.step;
        }
        break;
    case StationMode::MonoFm:
    case StationMode::NarrowFm:
        for (auto& sample : out) {
            const float message = sine(table, s.tone.phase);
            phase += s.carrier_step + static_cast<uint32_t>(static_cast<int32_t>(s.deviation_scale * message));
            sample += level * table[phase >> table_shift];
            s.tone.phase += s.tone.step;
        }
        break;
    case StationMode::Am:
        for (auto& sample : out) {
            const float envelope = level * (1.0f + station.am_depth * sine(table, s.tone.phase));
            phase += s.carrier_step;
            sample += envelope * table[phase >> table_shift];
            s.tone.phase += s.tone.step;
        }
        break;
    case StationMode::Usb:
        for (auto& sample : out) {
            phase += s.carrier_step;
            sample += level * table[phase >> table_shift];
        }
        break;
    }
    s.carrier_phase = phase;
}

}  // namespace tidelark::devices
