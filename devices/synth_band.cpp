/*
 * Builds complex baseband samples by summing noise, modulated stations, keyed stations and
 * optional impulses. tune() turns frequencies into 32-bit phase steps, and generate() walks the
 * output in chunks, where noise is written first and the rest is added on top. Phases wrap by
 * unsigned overflow and persist in per-station state, so consecutive blocks join without a jump.
 * Lookup tables and bit sequences are function-local statics that the constructor touches up
 * front, leaving generation to read them.
 */
#include "synth_band.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string_view>
#include <vector>

namespace tidelark::devices {
namespace {

// Oscillators read one table of unit phasors indexed by the top bits of a 32-bit
// phase: 4096 entries keep it in L1 and put truncation spurs near -72 dBc
// (for the audio tones, harmonics and spurs stay below about -60 dB).
constexpr int table_bits = phasor_table_bits;
// Shifting a 32-bit phase by 20 leaves 0 to 4095, so a table index made this way needs no bounds
// check.
constexpr int table_shift = phasor_table_shift;
// Stations are added one after another over the same chunk, so a small chunk keeps each pass on
// the same 8 KiB of samples.
constexpr size_t chunk_samples = 1024;

}  // namespace

const PhasorTable& phasor_table() {
    static const auto table = [] {
        PhasorTable t{};
        for (size_t i = 0; i < t.size(); ++i) {
            const double angle = 2.0 * std::numbers::pi * static_cast<double>(i) / t.size();
            t[i] = {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
        }
        return t;
    }();
    return table;
}

namespace {

// sin of a 32-bit phase, from the table.
inline float sine(const std::array<std::complex<float>, size_t{1} << table_bits>& table, uint32_t phase) {
    // The table holds cos + j sin, so the imaginary part is the sine: phase 2^30 gives index 1024,
    // a quarter turn, and returns 1.
    return table[phase >> table_shift].imag();
}

// RDS: the biphase symbol (a chip and its negative half a bit later, each a
// root-raised-cosine of roll-off 1 at the chip rate), read two bits late so
// that the leading tails of the two bits to come are in: a table over five bits
// of 256 steps each, scaled so that no run of symbols exceeds 1.
constexpr int rds_steps_per_bit = 256;
constexpr int rds_span_bits = 5;
constexpr int rds_delay_bits = 2;

// Pulse value at a time given in chips, with its peak of 4/pi at 0.
double rrc_unity_rolloff(double chips) {
    const double denominator = 1.0 - 16.0 * chips * chips;
    // At a quarter chip both numerator and denominator vanish, and the limit is 1. The table
    // really lands there: entry 544 is 0.125 bit, or 0.25 chip.
    if (std::abs(denominator) < 1e-9) return 1.0;
    return 4.0 * std::cos(2.0 * std::numbers::pi * chips) / (std::numbers::pi * denominator);
}

const std::array<float, rds_span_bits * rds_steps_per_bit>& rds_pulse_table() {
    static const auto table = [] {
        std::array<double, rds_span_bits * rds_steps_per_bit> pulse{};
        for (size_t i = 0; i < pulse.size(); ++i) {
            // Time zero sits at entry 512, two bits into the table, which leaves room for the
            // pulse's leading tail.
            const double bits = static_cast<double>(i) / rds_steps_per_bit - rds_delay_bits;
            // The first chip peaks at entry 512 and its negative copy half a bit later, at entry
            // 640.
            pulse[i] = rrc_unity_rolloff(2.0 * bits) - rrc_unity_rolloff(2.0 * bits - 1.0);
        }
        // Five symbols overlap at any moment, each reading the same step of a different bit. With
        // symbols of +1 or -1 the largest possible sum is that of the magnitudes, so dividing by
        // the worst step bounds the signal by 1.
        double worst = 0.0;
        for (int step = 0; step < rds_steps_per_bit; ++step) {
            double sum = 0.0;
            for (int bit = 0; bit < rds_span_bits; ++bit) sum += std::abs(pulse[static_cast<size_t>(bit * rds_steps_per_bit + step)]);
            worst = std::max(worst, sum);
        }
        std::array<float, rds_span_bits * rds_steps_per_bit> t{};
        for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<float>(pulse[i] / worst);
        return t;
    }();
    return table;
}

// A 26-bit block: 16 information bits, then the remainder of their division by
// x^10+x^8+x^7+x^5+x^4+x^3+1 plus the offset word of the block's place.
uint32_t rds_block(uint16_t info, uint16_t offset_word) {
    uint32_t remainder = static_cast<uint32_t>(info) << 10;
    // Long division modulo 2 from the top bit down: each XOR clears the bit under test, leaving
    // the remainder in the low ten bits. For info 1 the start is 0x400, which becomes 0x1B9. With
    // offset word 0x0FC the check is 0x145 and the block 0x545.
    for (int bit = 25; bit >= 10; --bit) {
        if ((remainder >> bit) & 1u) remainder ^= 0x5B9u << (bit - 10);
    }
    return (static_cast<uint32_t>(info) << 10) | ((remainder & 0x3FFu) ^ offset_word);
}

// Appends 104 bits, four blocks of 26, most significant bit first. The order of info must match
// that of the offset words, since these mark each block's place in the group.
void append_group(std::vector<uint8_t>& bits, const std::array<uint16_t, 4>& info) {
    constexpr std::array<uint16_t, 4> offsets{0x0FC, 0x198, 0x168, 0x1B4};  // A, B, C, D
    for (size_t i = 0; i < 4; ++i) {
        const uint32_t block = rds_block(info[i], offsets[i]);
        for (int bit = 25; bit >= 0; --bit) bits.push_back(static_cast<uint8_t>((block >> bit) & 1u));
    }
}

uint16_t two_chars(std::string_view text, size_t at) {
    // Positions past the end read as spaces, which pads the last segment. The cast to uint8_t
    // stops a negative char from spreading its sign bits into the other byte.
    auto code = [&](size_t i) -> uint16_t { return i < text.size() ? static_cast<uint8_t>(text[i]) : 0x20; };
    return static_cast<uint16_t>((code(at) << 8) | code(at + 1));
}

// The fading AM's amplitude over one fade period, one entry more than the
// steps so that interpolation never wraps: 4096 steps put neighbouring
// entries at most 0.05 dB apart.
constexpr int fade_bits = 12;
// The top 12 bits of the fade phase choose an entry, and the remaining 20 are the fraction used to
// interpolate.
constexpr int fade_shift = 32 - fade_bits;

const std::array<float, (size_t{1} << fade_bits) + 1>& fade_table() {
    static const auto table = [] {
        std::array<float, (size_t{1} << fade_bits) + 1> t{};
        for (size_t i = 0; i < t.size(); ++i) {
            const double turns = static_cast<double>(i) / (size_t{1} << fade_bits);
            // Runs from 0 dB at entry 0 down to -60 dB, a gain of 0.001, at entry 2048, and back
            // to 0 dB at entry 4096.
            const double db = -fade_depth_db / 2.0 * (1.0 - std::cos(2.0 * std::numbers::pi * turns));
            t[i] = static_cast<float>(std::pow(10.0, db / 20.0));
        }
        return t;
    }();
    return table;
}

// Morse code of the letters and digits, dots and dashes.
std::string_view morse_of(char c) {
    static constexpr std::array<const char*, 26> letters{
        ".-",   "-...", "-.-.", "-..",  ".",   "..-.", "--.",  "....", "..",   ".---", "-.-",  ".-..", "--",
        "-.",   "---",  ".--.", "--.-", ".-.", "...",  "-",    "..-",  "...-", ".--",  "-..-", "-.--", "--.."};
    static constexpr std::array<const char*, 10> digits{"-----", ".----", "..---", "...--", "....-",
                                                        ".....", "-....", "--...", "---..", "----."};
    if (c >= 'A' && c <= 'Z') return letters[static_cast<size_t>(c - 'A')];
    if (c >= '0' && c <= '9') return digits[static_cast<size_t>(c - '0')];
    // Lowercase letters, punctuation and other characters have no code here, so the caller adds no
    // key-down units for them.
    return {};
}

void append_units(std::vector<uint8_t>& units, uint8_t key, int count) {
    units.insert(units.end(), static_cast<size_t>(count), key);
}

// The state must not be zero, because the shifts and XORs would then keep it zero. The
// multiplication scrambles the returned value and leaves the state alone.
uint64_t next_random(uint64_t& state) {
    // xorshift64*
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1DULL;
}

}  // namespace

namespace {

void tune_keyer(KeyerState& keyer, double rate_hz) {
    // At 20 words per minute a unit lasts 0.06 s, so half of a 5 ms ramp is 0.0417 units and
    // ramp_scale comes to 6. The half ramp has to stay below half a unit, or the windows at the
    // two ends of a unit would overlap.
    const double unit_s = 1.2 / cw_wpm;
    keyer.unit_step = phase_step(1.0 / unit_s, rate_hz);
    const double half = cw_ramp_s / 2.0 / unit_s;
    keyer.ramp_half = static_cast<uint32_t>(half * 4294967296.0);
    // A whole ramp (2 ramp_half) spans half a turn of the table: 2^31.
    keyer.ramp_scale = static_cast<float>(0.5 / (2.0 * half));
}

}  // namespace

uint32_t phase_step(double freq_hz, double rate_hz) {
    const double turns = freq_hz / rate_hz;
    // Subtracting the floor turns a negative frequency into the equivalent forward step: -600 kHz
    // at 2.4 MHz is -0.25 turns, stored as 0.75 or 0xC0000000.
    const double wrapped = turns - std::floor(turns);
    // Rounding can reach 2^32 when the fraction is just below 1. Going through 64 bits makes that
    // wrap to 0, which is the same phase.
    return static_cast<uint32_t>(static_cast<uint64_t>(std::llround(wrapped * 4294967296.0)));
}

std::span<const uint8_t> rds_group_bits() {
    static const std::vector<uint8_t> bits = [] {
        // PS segments 0..3 and radiotext segments (text and its carriage
        // return) take turns until both line up again.
        const std::string text = std::string(rds_radiotext) + "\r";
        // Rounds up to whole four-character segments. The present text is 59 characters plus the
        // return, giving 15 segments.
        const size_t rt_segments = (text.size() + 3) / 4;
        const std::string_view ps = rds_ps;
        constexpr unsigned tp = 1;
        constexpr unsigned music = 1;
        std::vector<uint8_t> out;
        // The cycle must hold a multiple of both 4 and rt_segments, so that wrapping to its start
        // continues both sequences. With 15 segments this stops at 60 pairs, or 120 groups and
        // 12480 bits.
        size_t pairs = 4;
        while (pairs % rt_segments != 0) pairs += 4;
        for (size_t i = 0; i < pairs; ++i) {
            const auto ps_segment = static_cast<unsigned>(i % 4);
            // The second block packs group type, flags, programme type and segment into one word.
            // With programme type 10 and segment 0 it is 0x548.
            append_group(out, {rds_pi, static_cast<uint16_t>((tp << 10) | (rds_pty << 5) | (music << 3) | ps_segment),
                               0xE0CD /* no alternative frequencies */, two_chars(ps, 2 * ps_segment)});
            const auto rt_segment = static_cast<unsigned>(i % rt_segments);
            // The segment number has four bits here, so text and return together must fit in 64
            // characters. A larger number would run into the bit above.
            append_group(out, {rds_pi, static_cast<uint16_t>((2u << 12) | (tp << 10) | (rds_pty << 5) | rt_segment),
                               two_chars(text, 4 * rt_segment), two_chars(text, 4 * rt_segment + 2)});
        }
        return out;
    }();
    return bits;
}

std::span<const uint8_t> cw_keying_units() {
    static const std::vector<uint8_t> units = [] {
        std::vector<uint8_t> out;
        // The leading gap also separates the end of the message from its repeat, because the unit
        // index wraps from the last entry to this one.
        append_units(out, 0, 7);
        const std::string_view message = cw_message;
        for (size_t i = 0; i < message.size(); ++i) {
            if (message[i] == ' ') {
                append_units(out, 0, 7);
                continue;
            }
            // The first letter, and one after a space, already follow a seven-unit gap, so the
            // three-unit letter gap is added only between letters of a word.
            if (i > 0 && message[i - 1] != ' ') append_units(out, 0, 3);
            const std::string_view code = morse_of(message[i]);
            for (size_t j = 0; j < code.size(); ++j) {
                if (j > 0) append_units(out, 0, 1);
                // A V, three dots and a dash, becomes 1+1+1+1+1+1+3 = 9 units including the gaps
                // between its elements.
                append_units(out, 1, code[j] == '-' ? 3 : 1);
            }
        }
        return out;
    }();
    return units;
}

// impulse_rng_ is derived from rng_, which works because rng_ is declared first in the class. A
// zero seed is replaced, as the generator would otherwise stay at zero.
SynthBand::SynthBand(uint64_t seed, double impulses_per_s, const KeyedLayout& keyed)
    : rng_(seed == 0 ? 0x9E3779B97F4A7C15ULL : seed),
      // Its own generator, so that the noise floor is the same with or without impulses.
      impulse_rng_(rng_ ^ 0xD1B54A32D192ED03ULL),
      keyed_(keyed) {
    // These calls force the static tables to be built now, so that the first generate() has no
    // allocation or trigonometry to do.
    phasor_table();
    rds_pulse_table();
    rds_group_bits();
    fade_table();
    cw_keying_units();
    impulse_.per_second = impulses_per_s;
    // Gives the object a valid rate before any caller tunes it. The first impulse wait is drawn
    // afterwards because impulse_interval() reads that rate.
    tune(100e6, 2.4e6);
    if (impulses_per_s > 0) impulse_.wait_samples = impulse_interval();
}

// Changes steps and scales but leaves the phases, the RDS bit position and the Morse position as
// they are, so retuning does not restart a station's programme.
void SynthBand::tune(double center_hz, double rate_hz) {
    for (size_t i = 0; i < band_stations.size(); ++i) {
        const Station& station = band_stations[i];
        StationState& state = states_[i];
        // A single tone on upper sideband is just one spectral line, so the audio offset is folded
        // into the carrier frequency here and add_station() needs no tone oscillator for it.
        const double carrier = station.mode == StationMode::Usb ? station.freq_hz + station.tone_hz
                                                                : station.freq_hz;
        const double offset = carrier - center_hz;
        // The whole occupied width must fit, since anything beyond half the rate would alias back
        // in. Centred on 100 MHz at 2.4 MHz, the 99.5 MHz station needs 600 kHz of the 1.2 MHz
        // available, while the one at 102.2 MHz is left out.
        state.in_band = std::abs(offset) + station.half_width_hz <= rate_hz / 2.0;
        state.carrier_step = phase_step(offset, rate_hz);
        // Phase units added per sample at full message: 75 kHz at 2.4 MHz is 1/32 turn, or 2^27.
        state.deviation_scale = static_cast<float>(station.deviation_hz / rate_hz * 4294967296.0);
        state.tone.step = phase_step(station.tone_hz, rate_hz);
        state.tone2.step = phase_step(station.tone2_hz, rate_hz);
        state.pilot.step = phase_step(stereo_pilot_hz, rate_hz);
        state.rds.bit_step = phase_step(rds_bit_rate, rate_hz);
        state.fade.step = phase_step(1.0 / fade_period_s, rate_hz);
        tune_keyer(state.keyer, rate_hz);
    }
    keyed_.tune(center_hz, rate_hz);
    // The wait is counted in samples, so it is rescaled to keep the same time: 2400 samples at 2.4
    // MHz become 1000 at 1 MHz. This needs the old rate and so comes before rate_hz_ is replaced.
    // On the first call there is no old rate and the step is skipped.
    if (impulse_.per_second > 0 && rate_hz_ > 0) impulse_.wait_samples *= rate_hz / rate_hz_;
    rate_hz_ = rate_hz;
    impulse_.decay = static_cast<float>(std::exp(-1.0 / (impulse_decay_s * rate_hz)));
    // Rounding up keeps short bursts from vanishing at low rates: at 250 kHz, 2.5 samples become
    // 3.
    impulse_.length_samples = std::max<size_t>(1, static_cast<size_t>(std::ceil(impulse_length_s * rate_hz)));
}

void SynthBand::generate(std::span<std::complex<float>> out) {
    while (!out.empty()) {
        const size_t n = std::min(out.size(), chunk_samples);
        generate_chunk(out.first(n));
        out = out.subspan(n);
    }
}

void SynthBand::generate_chunk(std::span<std::complex<float>> out) {
    // Must run first, because it assigns each sample where the later steps add to it. The caller's
    // buffer therefore needs no clearing.
    add_noise(out);
    for (size_t i = 0; i < band_stations.size(); ++i) {
        StationState& state = states_[i];
        // A station outside the view is frozen as well as silent: its tones, fade and Morse
        // position resume from here when it comes back into view.
        if (!state.in_band) continue;
        add_station(band_stations[i], state, out);
    }
    keyed_.add(out, level_);
    if (impulse_.per_second > 0) add_impulses(out);
}

double SynthBand::impulse_interval() {
    // Exponential waits between impulses: uniform u in (0, 1], -ln(u) / rate.
    const double u = static_cast<double>((next_random(impulse_rng_) >> 11) + 1) / 9007199254740992.0;
    // The shift leaves 53 bits, as many as a double holds exactly, and the added one keeps the
    // logarithm finite. With u = 0.5, ten impulses per second and 2.4 MHz, the wait is about
    // 166355 samples.
    return -std::log(u) * rate_hz_ / impulse_.per_second;
}

void SynthBand::start_impulse() {
    const uint32_t phase = static_cast<uint32_t>(next_random(impulse_rng_) >> 32);
    impulse_.value = level_ * impulse_peak * phasor_table()[phase >> table_shift];
    // There is one burst slot, so an impulse that starts while another is still decaying replaces
    // it.
    impulse_.samples_left = impulse_.length_samples;
    // Adding to the wait, instead of overwriting it, carries over the fraction by which it went
    // below zero, so rounding to whole samples does not lower the mean rate.
    impulse_.wait_samples += impulse_interval();
}

void SynthBand::add_impulses(std::span<std::complex<float>> out) {
    for (auto& sample : out) {
        impulse_.wait_samples -= 1.0;
        // At most one impulse starts per sample. If the wait is still negative afterwards, the
        // next one starts on the following sample.
        if (impulse_.wait_samples < 0.0) start_impulse();
        if (impulse_.samples_left == 0) continue;
        // Added before the decay is applied, so the first sample of a burst has the full peak.
        sample += impulse_.value;
        impulse_.value *= impulse_.decay;
        --impulse_.samples_left;
    }
}

void SynthBand::add_noise(std::span<std::complex<float>> out) {
    // Sum of two 16-bit uniforms per component: triangular, close enough to
    // Gaussian for a noise floor. Its RMS is 65536 / sqrt(6).
    const float scale = level_ * noise_rms * 2.449489743f / 65536.0f;
    for (auto& sample : out) {
        // One draw supplies all four 16-bit uniforms, two for each component.
        const uint64_t r = next_random(rng_);
        const auto u0 = static_cast<int32_t>(r & 0xFFFF);
        const auto u1 = static_cast<int32_t>((r >> 16) & 0xFFFF);
        const auto u2 = static_cast<int32_t>((r >> 32) & 0xFFFF);
        const auto u3 = static_cast<int32_t>(r >> 48);
        // Two such uniforms average 65535 together, so subtracting that centres the noise on zero,
        // with a range of -65535 to 65535 before scaling.
        sample = {static_cast<float>(u0 + u1 - 65535) * scale,
                  static_cast<float>(u2 + u3 - 65535) * scale};
    }
}

void SynthBand::add_station(const Station& station, StationState& s,
                            std::span<std::complex<float>> out) {
    const auto& table = phasor_table();
    const float level = level_ * station.level;
    // Works on a local copy that is stored back after the switch. A case that breaks out must
    // leave its final phase in this variable.
    uint32_t phase = s.carrier_phase;
    switch (station.mode) {
    case StationMode::StereoFm: {
        // pilot = sin(theta), subcarrier = sin(2 theta) = 2 sin(theta) cos(theta),
        // so the subcarrier is locked to the pilot by construction; so is the
        // RDS subcarrier sin(3 theta).
        const auto& pulse = rds_pulse_table();
        const std::span<const uint8_t> group_bits = rds_group_bits();
        RdsState& rds = s.rds;
        for (auto& sample : out) {
            const float left = sine(table, s.tone.phase);
            const float right = sine(table, s.tone2.phase);
            const std::complex<float> pilot = table[s.pilot.phase >> table_shift];
            const float pilot_sin = pilot.imag();
            const float subcarrier = 2.0f * pilot_sin * pilot.real();
            const uint32_t step = rds.bit_phase >> 24;
            float data = 0.0f;
            // Symbol j arrived j bits ago, so it reads its pulse j bits further along. At step 0
            // the symbol with j = 2 is at entry 512, the peak of its first chip.
            for (size_t j = 0; j < rds.symbols.size(); ++j) data += rds.symbols[j] * pulse[j * rds_steps_per_bit + step];
            // Where the subcarrier is +1 the audio term equals left, and where it is -1 it equals
            // right, so it stays within 1. Audio and pilot shares then add up to the full
            // deviation, and RDS adds at most 0.04 more.
            const float composite =
                stereo_audio_share * (0.5f * (left + right) + 0.5f * (left - right) * subcarrier) +
                stereo_pilot_share * pilot_sin +
                stereo_rds_share * data * sine(table, 3u * s.pilot.phase);
            const uint32_t bit_phase = rds.bit_phase + rds.bit_step;
            // A sum smaller than the old phase means the 32-bit counter wrapped, which marks the
            // end of a bit.
            if (bit_phase < rds.bit_phase) {
                // Shifts from the oldest end so that each symbol is copied before it is
                // overwritten.
                for (size_t j = rds.symbols.size() - 1; j > 0; --j) rds.symbols[j] = rds.symbols[j - 1];
                // Inequality of two bools is an exclusive or: from a low level, bits 1, 0, 1 give
                // symbols +1, +1, -1.
                rds.level = rds.level != (group_bits[rds.next_bit] != 0);
                rds.symbols[0] = rds.level ? 1.0f : -1.0f;
                rds.next_bit = rds.next_bit + 1 == group_bits.size() ? 0 : rds.next_bit + 1;
            }
            rds.bit_phase = bit_phase;
            // Converting a negative float straight to unsigned is undefined, so it goes through
            // int32_t, whose conversion to unsigned wraps and makes the addition a subtraction.
            // The scaled message has to stay below 2^31 in magnitude, half a turn per sample.
            phase += s.carrier_step + static_cast<uint32_t>(static_cast<int32_t>(s.deviation_scale * composite));
            sample += level * table[phase >> table_shift];
            s.tone.phase += s.tone.step;
            s.tone2.phase += s.tone2.step;
            s.pilot.phase += s.pilot.step;
        }
        break;
    }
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
            // With a depth of 0.5 the envelope swings between 0.5 and 1.5 times the carrier level.
            // A depth above 1 would drive it negative and flip the carrier's phase.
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
    case StationMode::ToneSquelchFm:
        for (auto& sample : out) {
            // The two shares add up to 1, so audio and squelch tone together stay within the
            // station's peak deviation.
            const float message = (1.0f - ctcss_share) * sine(table, s.tone.phase) + ctcss_share * sine(table, s.tone2.phase);
            phase += s.carrier_step + static_cast<uint32_t>(static_cast<int32_t>(s.deviation_scale * message));
            sample += level * table[phase >> table_shift];
            s.tone.phase += s.tone.step;
            s.tone2.phase += s.tone2.step;
        }
        break;
    case StationMode::Cw:
        add_cw(station, s, out);
        // add_cw() advances s.carrier_phase itself. Falling through to the assignment below would
        // put back the old copy and make the phase jump at each chunk.
        return;
    case StationMode::FadingAm:
        add_fading_am(station, s, out);
        return;
    }
    s.carrier_phase = phase;
}

void SynthBand::add_cw(const Station& station, StationState& s, std::span<std::complex<float>> out) {
    const auto& table = phasor_table();
    const std::span<const uint8_t> units = cw_keying_units();
    KeyerState& k = s.keyer;
    const float level = level_ * station.level;
    const uint32_t late_edge = static_cast<uint32_t>(-k.ramp_half);  // 2^32 - ramp_half
    for (auto& sample : out) {
        const float now = units[k.unit];
        float key = now;
        // Within half a ramp of an edge: 0.5 - 0.5 cos(pi x), x from 0 to 1 over the ramp.
        if (k.unit_phase < k.ramp_half) {
            // The unit before the first is the last one, because the keying cycle repeats.
            const float before = units[k.unit == 0 ? units.size() - 1 : k.unit - 1];
            if (before != now) {
                // This is the second half of the ramp, so x starts at a quarter turn, 2^30, where
                // the cosine is 0 and the key is exactly halfway between the two units.
                const float x = static_cast<float>(k.unit_phase + k.ramp_half) * k.ramp_scale;
                key = before + (now - before) * (0.5f - 0.5f * table[static_cast<uint32_t>(x) >> table_shift].real());
            }
        } else if (k.unit_phase >= late_edge) {
            const float after = units[k.unit + 1 == units.size() ? 0 : k.unit + 1];
            if (after != now) {
                // The first half of the ramp, with x rising from 0 towards 2^30. It ends halfway
                // to the next unit's value, where the other branch picks up once the unit
                // advances.
                const float x = static_cast<float>(k.unit_phase - late_edge) * k.ramp_scale;
                key = now + (after - now) * (0.5f - 0.5f * table[static_cast<uint32_t>(x) >> table_shift].real());
            }
        }
        // The carrier keeps turning while the key is up, so each new element continues the phase
        // of an unbroken carrier.
        s.carrier_phase += s.carrier_step;
        if (key != 0.0f) sample += level * key * table[s.carrier_phase >> table_shift];
        const uint32_t next = k.unit_phase + k.unit_step;
        if (next < k.unit_phase) k.unit = k.unit + 1 == units.size() ? 0 : k.unit + 1;
        k.unit_phase = next;
    }
}

void SynthBand::add_fading_am(const Station& station, StationState& s, std::span<std::complex<float>> out) {
    const auto& table = phasor_table();
    const auto& fade = fade_table();
    const float level = level_ * station.level;
    constexpr float fraction_scale = 1.0f / static_cast<float>(uint32_t{1} << fade_shift);
    for (auto& sample : out) {
        const uint32_t at = s.fade.phase >> fade_shift;
        const float fraction = static_cast<float>(s.fade.phase & ((uint32_t{1} << fade_shift) - 1)) * fraction_scale;
        // Interpolation avoids a staircase in the level, as at 2.4 MHz one entry lasts about 23000
        // samples. When at is 4095 the extra last entry is read.
        const float gain = fade[at] + (fade[at + 1] - fade[at]) * fraction;
        const float envelope = level * gain * (1.0f + station.am_depth * sine(table, s.tone.phase));
        s.carrier_phase += s.carrier_step;
        sample += envelope * table[s.carrier_phase >> table_shift];
        s.tone.phase += s.tone.step;
        s.fade.phase += s.fade.step;
    }
}

}  // namespace tidelark::devices
