#pragma once
// The synthetic band: a handful of stations over a noise floor, generated
// at any sample rate around any centre frequency.

#include <array>
#include <cstddef>
#include <complex>
#include <cstdint>
#include <span>

#include "keyed_stations.hpp"

namespace tidelark::devices {

enum class StationMode { StereoFm, MonoFm, NarrowFm, Am, Usb, Cw, ToneSquelchFm, FadingAm };

// One station of the band. Levels are peak amplitudes at the reference gain
// (30 dB); for AM the level is the unmodulated carrier.
struct Station {
    const char* name;
    double freq_hz;        // carrier; for USB the suppressed carrier
    StationMode mode;
    float level;
    double deviation_hz;   // FM peak deviation (all of the composite for stereo)
    float am_depth;        // AM modulation index
    double tone_hz;        // the tone; left channel for stereo, audio offset for USB
    double tone2_hz;       // right channel for stereo, the CTCSS tone for tone-squelch FM
    double half_width_hz;  // half the occupied bandwidth
};

// The last three sit above 102 MHz, out of every view of the first five at
// the usual rates, so those views stay exactly as they were.
inline constexpr std::array<Station, 8> band_stations{{
    {"stereo FM", 99.5e6, StationMode::StereoFm, 0.20f, 75e3, 0.0f, 1000.0, 2500.0, 100e3},
    {"AM", 99.8e6, StationMode::Am, 0.10f, 0.0, 0.5f, 400.0, 0.0, 5e3},
    {"mono FM", 100.3e6, StationMode::MonoFm, 0.15f, 75e3, 0.0f, 1500.0, 0.0, 100e3},
    {"narrow FM", 100.6e6, StationMode::NarrowFm, 0.10f, 3e3, 0.0f, 700.0, 0.0, 6e3},
    {"USB", 100.8e6, StationMode::Usb, 0.05f, 0.0, 0.0f, 1200.0, 0.0, 3e3},
    {"CW beacon", 102.2e6, StationMode::Cw, 0.05f, 0.0, 0.0f, 0.0, 0.0, 500.0},
    {"CTCSS FM", 102.4e6, StationMode::ToneSquelchFm, 0.10f, 2.5e3, 0.0f, 1000.0, 88.5, 6e3},
    {"fading AM", 102.6e6, StationMode::FadingAm, 0.10f, 0.0, 0.5f, 600.0, 0.0, 5e3},
}};

// The CW beacon keys this message in Morse, at cw_wpm words per minute by the
// PARIS standard (a dit of 1.2 / wpm seconds; dah 3 dits, 1 between elements,
// 3 between letters, 7 between words), a word space first, over and over.
// Each key edge is a raised-cosine ramp of cw_ramp_s centred on the nominal
// edge, so the envelope crosses half its height exactly on the dit grid and
// the keying has no clicks.
inline constexpr const char* cw_message = "VVV DE TIDELARK";
inline constexpr double cw_wpm = 20.0;
inline constexpr double cw_ramp_s = 0.005;

// Tone-squelch FM: of its peak deviation, this share is the CTCSS tone and the
// rest its audio tone.
inline constexpr float ctcss_share = 0.12f;

// The fading AM's level in dB goes as -fade_depth_db/2 * (1 - cos(2 pi t / fade_period_s)):
// full level when the device starts, fade_depth_db down half a period later.
inline constexpr double fade_period_s = 40.0;
inline constexpr double fade_depth_db = 60.0;

// Impulse noise on demand: bursts at random times (a Poisson process), each a
// random phase and a peak 40 dB above the band's strongest station, decaying
// with impulse_decay_s and cut off after impulse_length_s (10 time constants,
// below the noise floor by then).
inline constexpr float impulse_peak = 100.0f * band_stations[0].level;
inline constexpr double impulse_decay_s = 1e-6;
inline constexpr double impulse_length_s = 10e-6;

// Share of the stereo composite, as a fraction of the peak deviation.
inline constexpr float stereo_audio_share = 0.9f;
inline constexpr float stereo_pilot_share = 0.1f;
inline constexpr double stereo_pilot_hz = 19000.0;

// RDS of the stereo station, on top of its programme and pilot: the 57 kHz
// subcarrier (three times the pilot's phase) at this peak share of the
// deviation, 1187.5 bit/s.
inline constexpr float stereo_rds_share = 0.04f;
inline constexpr double rds_bit_rate = 1187.5;
inline constexpr uint16_t rds_pi = 0xE123;
inline constexpr unsigned rds_pty = 10;
inline constexpr const char* rds_ps = "TIDELARK";
inline constexpr const char* rds_radiotext = "Synthetic stereo FM on 99.5 MHz from the tidelark test band";

// RDS symbols of the last few bits, newest first, and where the bit clock is.
struct RdsState {
    uint32_t bit_phase = 0;     // 2^32 per bit
    uint32_t bit_step = 0;
    size_t next_bit = 0;        // index into the group cycle
    bool level = false;         // differential coding: toggles on a 1
    std::array<float, 5> symbols{};
};

// RMS of each noise component (I and Q) at the reference gain.
inline constexpr float noise_rms = 0.003f;
inline constexpr double reference_gain_db = 30.0;

// A tone as a 32-bit phase (2^32 per turn) and its advance per sample.
struct Tone {
    uint32_t phase = 0;
    uint32_t step = 0;
};

// Where the CW beacon's key is: a 32-bit phase per dit-length unit and the
// unit's place in the keying cycle.
struct KeyerState {
    uint32_t unit_phase = 0;    // 2^32 per unit
    uint32_t unit_step = 0;
    uint32_t ramp_half = 0;     // half a key edge, in the same units
    float ramp_scale = 0;       // ramp position to a half-turn of the phasor table
    size_t unit = 0;
};

// The impulse in progress and the wait for the next one.
struct ImpulseState {
    double per_second = 0;
    double wait_samples = 0;     // until the next impulse starts
    size_t samples_left = 0;     // of the one in progress
    size_t length_samples = 1;
    float decay = 0;             // per sample
    std::complex<float> value{};
};

struct StationState {
    uint32_t carrier_phase = 0;
    uint32_t carrier_step = 0;   // phase advance per sample at zero modulation
    float deviation_scale = 0;   // phase units per sample per unit of message
    bool in_band = false;
    Tone tone;
    Tone tone2;
    Tone pilot;
    RdsState rds;
    Tone fade;
    KeyerState keyer;
};

// The generator. Constructed once; tune() and set_level() between blocks;
// generate() neither allocates nor calls transcendental functions: every
// oscillator is a 32-bit phase accumulator reading one shared table.
class SynthBand {
public:
    // impulses_per_s: the mean rate of impulse noise; 0 for none.
    explicit SynthBand(uint64_t seed, double impulses_per_s = 0.0, const KeyedLayout& keyed = {});

    void tune(double center_hz, double rate_hz);
    void set_level(float level) { level_ = level; }
    void generate(std::span<std::complex<float>> out);

private:
    void generate_chunk(std::span<std::complex<float>> out);
    void add_noise(std::span<std::complex<float>> out);
    void add_station(const Station& station, StationState& state,
                     std::span<std::complex<float>> out);
    void add_cw(const Station& station, StationState& state, std::span<std::complex<float>> out);
    void add_fading_am(const Station& station, StationState& state, std::span<std::complex<float>> out);
    void add_impulses(std::span<std::complex<float>> out);
    void start_impulse();
    double impulse_interval();

    std::array<StationState, band_stations.size()> states_{};
    uint64_t rng_;
    uint64_t impulse_rng_;
    ImpulseState impulse_;
    KeyedStations keyed_;
    double rate_hz_ = 0;
    float level_ = 1.0f;
};

// Phase units are 2^32 per turn.
uint32_t phase_step(double freq_hz, double rate_hz);

// The one table of unit phasors every oscillator reads, indexed by the top
// phasor_table_bits of a 32-bit phase.
inline constexpr int phasor_table_bits = 12;
inline constexpr int phasor_table_shift = 32 - phasor_table_bits;
using PhasorTable = std::array<std::complex<float>, size_t{1} << phasor_table_bits>;
const PhasorTable& phasor_table();

// The bits (0/1, before differential coding) of the stereo station's RDS
// group cycle: 0A groups for the PS and 2A groups for the radiotext, taking
// turns; the cycle repeats.
std::span<const uint8_t> rds_group_bits();

// The CW beacon's keying cycle, one entry per dit-length unit: 1 key down.
std::span<const uint8_t> cw_keying_units();

}  // namespace tidelark::devices
