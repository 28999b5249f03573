#pragma once
// Signals for the demodulator's tests: FM, the stereo multiplex, and a
// broadcast whose RDS carries a known PS and radiotext.

#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "commands.hpp"
#include "demod/rds_decoder.hpp"
#include "demod/rds_demod.hpp"

namespace tidelark::testing {

inline constexpr double kTau = 2.0 * std::numbers::pi;

// Complex baseband of a frequency-modulated carrier: the phase advances by
// 2*pi*deviation*m(t)/fs per sample.
inline IqBlock fm_signal(double fs, double seconds, double deviation_hz, const std::function<double(double)>& m,
                  double carrier_hz = 0.0) {
    const auto n = static_cast<std::size_t>(fs * seconds);
    IqBlock out(n);
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / fs;
        out[i] = IqSample(static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase)));
        phase += kTau * (deviation_hz * m(t) + carrier_hz) / fs;
        if (phase > std::numbers::pi) phase -= kTau;
    }
    return out;
}

// Standard FM stereo multiplex: 90 % programme, 10 % pilot sin(wp t), the
// difference signal on the subcarrier sin(2 wp t).
inline double stereo_multiplex(double left, double right, double t, double pilot_share = 0.1) {
    const double wp = kTau * 19000.0 * t;
    return (1.0 - pilot_share) * ((left + right) / 2.0 + (left - right) / 2.0 * std::sin(2.0 * wp)) +
           pilot_share * std::sin(wp);
}

inline constexpr const char* kRdsPs = "TIDELARK";
inline constexpr const char* kRdsText = "Tide tables at six";

inline void append_block(std::vector<std::uint8_t>& bits, std::uint16_t info, RdsOffset place) {
    const std::uint32_t block = rds_encode_block(info, place);
    for (int b = 25; b >= 0; --b) bits.push_back(static_cast<std::uint8_t>((block >> b) & 1u));
}

inline void append_group(std::vector<std::uint8_t>& bits, std::uint16_t b, std::uint16_t c, std::uint16_t d) {
    append_block(bits, 0xE123, RdsOffset::A);
    append_block(bits, b, RdsOffset::B);
    append_block(bits, c, RdsOffset::C);
    append_block(bits, d, RdsOffset::D);
}

inline std::uint16_t pair(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0x20u; };
    return static_cast<std::uint16_t>((byte(at) << 8) | byte(at + 1));
}

// The bits (before differential coding) of `cycles` rounds of four 0A groups
// with `ps` and the 2A groups of `radiotext`, ended by a carriage return.
inline std::vector<std::uint8_t> rds_cycle_bits(const std::string& ps, const std::string& radiotext, int cycles) {
    const std::string text = radiotext + "\r";
    std::vector<std::uint8_t> bits;
    for (int round = 0; round < cycles; ++round) {
        for (unsigned segment = 0; segment < 4; ++segment) {
            append_group(bits, static_cast<std::uint16_t>((10u << 5) | segment), 0xE0CD, pair(ps, 2 * segment));
        }
        for (unsigned address = 0; 4 * address < text.size(); ++address) {
            append_group(bits, static_cast<std::uint16_t>((2u << 12) | (10u << 5) | address),
                         pair(text, 4 * address), pair(text, 4 * address + 2));
        }
    }
    return bits;
}

// A stereo broadcast (1 kHz left, 2.5 kHz right, 10 % pilot) whose RDS, at 4 %
// of the deviation on three times the pilot's phase, carries `bits`; FM at
// 75 kHz deviation at `rate`, from `start_s` into the transmission.
inline IqBlock rds_broadcast(double rate, double seconds, const std::vector<std::uint8_t>& bits) {
    std::vector<float> symbols(bits.size());
    bool level = false;
    for (std::size_t k = 0; k < bits.size(); ++k) {
        level = level != (bits[k] != 0);
        symbols[k] = level ? 1.0f : -1.0f;
    }
    constexpr int kPerBit = 64;
    constexpr int kSpanBits = 3;
    std::vector<double> pulse(2 * kSpanBits * kPerBit + 2);
    for (std::size_t i = 0; i < pulse.size(); ++i) {
        pulse[i] = rds_biphase_pulse(static_cast<double>(i) / kPerBit - kSpanBits);
    }
    const auto shaped = [&](double u) {  // u: bits since the first began
        double sum = 0.0;
        const auto k0 = static_cast<long>(std::floor(u));
        for (long k = k0 - kSpanBits + 1; k <= k0 + kSpanBits; ++k) {
            if (k < 0 || k >= static_cast<long>(symbols.size())) continue;
            const double x = (u - static_cast<double>(k) + kSpanBits) * kPerBit;
            const auto i = static_cast<std::size_t>(x);
            if (i + 1 >= pulse.size()) continue;
            const double f = x - static_cast<double>(i);
            sum += symbols[static_cast<std::size_t>(k)] * (pulse[i] + f * (pulse[i + 1] - pulse[i]));
        }
        return sum;
    };
    return fm_signal(rate, seconds, 75000.0, [&](double t) {
        const double wp = kTau * 19000.0 * t;
        return stereo_multiplex(std::sin(kTau * 1000.0 * t), std::sin(kTau * 2500.0 * t), t) +
               0.04 / 1.3 * shaped(t * kRdsBitRate - 0.3) * std::sin(3.0 * wp + 0.8);
    });
}

inline const IqBlock& rds_station() {
    static const IqBlock block = rds_broadcast(1024000.0, 3.0, rds_cycle_bits(kRdsPs, kRdsText, 4));
    return block;
}

}  // namespace tidelark::testing
