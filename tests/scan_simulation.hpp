#pragma once
// A deterministic simulation of the scanner on a band of synthetic stations:
// spectrum frames made from real averaged noise spectra (the spectrum
// processor's output for Gaussian IQ noise) with carriers raised while their
// channel transmits, handed to a scanner at a chosen frame rate in synthetic
// time. Shared by the scanner's tests and bench/bench_scan.cpp's tool.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <variant>
#include <vector>

#include "scan/band_power.hpp"
#include "scan/scanner.hpp"
#include "spectrum.hpp"

namespace tidelark::testing {

inline constexpr std::size_t kSimBins = 1024;
inline constexpr double kSimRate = 2.4e6;
inline constexpr float kSimAlpha = 0.3f;               // the spectrum's default averaging weight
inline constexpr double kSimNoiseDbfs = -40.0;         // IQ noise power over the whole band

inline ScanClock::time_point sim_time(double seconds) {
    return ScanClock::time_point{} +
           std::chrono::duration_cast<ScanClock::duration>(std::chrono::duration<double>(seconds));
}

// Averaged spectra of Gaussian IQ noise at kSimNoiseDbfs, spaced far enough
// apart in the processor's running average to be independent of each other.
inline std::vector<SpectrumFrame> noise_frames(std::size_t count, std::uint32_t seed) {
    DspProcessor processor(kSimBins, kSimAlpha);
    std::mt19937 rng(seed);
    const float sigma = static_cast<float>(std::sqrt(std::pow(10.0, kSimNoiseDbfs / 10.0) / 2.0));
    std::normal_distribution<float> gauss(0.0f, sigma);
    IqBlock block(kSimBins);
    std::vector<SpectrumFrame> frames;
    constexpr int kBlocksApart = 16;  // 0.7^16: the average forgets the older frame
    for (std::size_t i = 0; i < count; ++i) {
        SpectrumFrame frame;
        for (int b = 0; b < kBlocksApart; ++b) {
            for (auto& s : block) s = {gauss(rng), gauss(rng)};
            frame = processor.process(block);
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

// The mean channel power a scanner reads from noise frames over `bandwidth_hz`,
// in dBFS.
inline double mean_noise_channel_dbfs(const std::vector<SpectrumFrame>& frames, double bandwidth_hz) {
    double sum = 0.0;
    std::size_t count = 0;
    for (const SpectrumFrame& frame : frames) {
        for (double offset = -900e3; offset <= 900e3; offset += 50e3) {
            if (std::abs(offset) < 50e3) continue;
            const BinSpan bins = passband_bins(offset - bandwidth_hz / 2, offset + bandwidth_hz / 2, offset,
                                               kSimBins, kSimRate);
            sum += bin_power_sum(frame, bins);
            ++count;
        }
    }
    return dbfs_of_bin_sum(sum / static_cast<double>(count), kSimBins);
}

struct Transmission {
    std::size_t channel;
    double start_s;
    double end_s;
    double dbfs;  // carrier power
};

// Transmissions of 0.5 to 3 s on channels drawn at random, one at a time, each
// after a quiet spell of hang + 0.5 s to hang + 3 s, so that the scanner is free
// again (a hold lasts the transmission and the hang after it) before the next.
inline std::vector<Transmission> schedule(std::size_t channels, double seconds, double hang_s, double squelch_dbfs,
                                          std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> pick(0, channels - 1);
    std::uniform_real_distribution<double> length(0.5, 3.0);
    std::uniform_real_distribution<double> quiet(hang_s + 0.5, hang_s + 3.0);
    std::uniform_real_distribution<double> level(6.0, 20.0);
    std::vector<Transmission> list;
    double t = 1.0;
    while (true) {
        const double start = t + quiet(rng);
        const double end = start + length(rng);
        if (end > seconds) break;
        list.push_back(Transmission{pick(rng), start, end, squelch_dbfs + level(rng)});
        t = end;
    }
    return list;
}

// The radio: which band the samples show (a retune reaches the samples
// `latency_s` after it is asked for), and the frame a spectrum would show there.
class SimRadio {
public:
    SimRadio(std::vector<SpectrumFrame> noise, double center_hz, double latency_s, std::uint32_t seed)
        : noise_(std::move(noise)), rng_(seed), center_hz_(center_hz), latency_s_(latency_s) {}

    void retune(double center_hz, double now_s) {
        pending_ = center_hz;
        pending_at_s_ = now_s + latency_s_;
    }

    // A carrier on each channel that transmits, into the noise: in the bin of
    // its frequency and the two beside it, as a Hann window spreads a tone
    // (1/4 and 1/16 + 1/16 of 3/8), each bin's dB average moving from noise
    // to signal by 0.7 per spectrum block since the carrier began.
    const SpectrumFrame& frame(double now_s, std::span<const ResolvedChannel> channels,
                               std::span<const Transmission> on_air) {
        if (pending_ && now_s >= pending_at_s_) {
            center_hz_ = *pending_;
            pending_.reset();
        }
        std::uniform_int_distribution<std::size_t> pick(0, noise_.size() - 1);
        frame_ = noise_[pick(rng_)];
        const double bin_hz = kSimRate / kSimBins;
        const double n = static_cast<double>(kSimBins);
        for (const Transmission& t : on_air) {
            const double offset = channels[t.channel].freq_hz - center_hz_;
            const double k = std::round(offset / bin_hz) + static_cast<double>(kSimBins / 2);
            if (k < 1 || k > n - 2) continue;
            const double blocks = std::floor((now_s - t.start_s) * kSimRate / n);
            const double grown = 1.0 - std::pow(1.0 - kSimAlpha, blocks);
            const double peak_db = t.dbfs + 10.0 * std::log10(n * n / 4.0);
            const double side_db = peak_db - 10.0 * std::log10(4.0);
            raise(static_cast<std::size_t>(k), peak_db, grown);
            raise(static_cast<std::size_t>(k) - 1, side_db, grown);
            raise(static_cast<std::size_t>(k) + 1, side_db, grown);
        }
        return frame_;
    }

private:
    void raise(std::size_t bin, double signal_db, double grown) {
        const double noise = frame_[bin];
        const double both = 10.0 * std::log10(std::pow(10.0, noise / 10.0) + std::pow(10.0, signal_db / 10.0));
        frame_[bin] = static_cast<float>(noise + (both - noise) * grown);
    }

    std::vector<SpectrumFrame> noise_;
    std::mt19937 rng_;
    double center_hz_;
    double latency_s_;
    std::optional<double> pending_;
    double pending_at_s_ = 0.0;
    SpectrumFrame frame_;
};

// The simple way for comparison: the band goes to every channel in turn,
// putting it 100 kHz above the centre, waits out the settling time, measures
// that channel alone in two frames and holds it when both are above squelch.
class NaiveScanner {
public:
    NaiveScanner(std::vector<ResolvedChannel> channels, ScanTiming timing, float squelch_dbfs)
        : channels_(std::move(channels)), timing_(timing), squelch_dbfs_(squelch_dbfs) {}

    static constexpr double kOffsetHz = 100e3;
    double center_of(std::size_t channel) const { return channels_[channel].freq_hz - kOffsetHz; }

    ScanDecision on_frame(std::span<const float> spectrum_db, double center_hz, double rate_hz,
                          ScanClock::time_point now) {
        if (now - retuned_at_ < timing_.settle) return {};
        const ResolvedChannel& c = channels_[current_];
        const BinSpan bins = passband_bins(c.low_hz() - center_hz, c.high_hz() - center_hz, c.freq_hz - center_hz,
                                           spectrum_db.size(), rate_hz);
        const bool above = bin_power_sum(spectrum_db, bins) > bin_sum_of_dbfs(squelch_dbfs_, spectrum_db.size());
        if (holding_) {
            if (above) last_above_ = now;
            if (now - last_above_ < timing_.hang) return {};
            holding_ = false;
            frames_ = run_ = 0;
            return ScanResume{};
        }
        ++frames_;
        run_ = above ? run_ + 1 : 0;
        if (run_ >= kScanFramesToHold) {
            holding_ = true;
            last_above_ = now;
            return ScanHold{current_, c.freq_hz, center_hz, c.mode, c.bandwidth_hz};
        }
        if (frames_ < kScanFramesToHold) return {};
        current_ = (current_ + 1) % channels_.size();
        frames_ = run_ = 0;
        retuned_at_ = now;
        return ScanRetune{center_of(current_)};
    }

private:
    std::vector<ResolvedChannel> channels_;
    ScanTiming timing_;
    float squelch_dbfs_;
    std::size_t current_ = 0;
    int frames_ = 0;
    int run_ = 0;
    bool holding_ = false;
    ScanClock::time_point retuned_at_{};
    ScanClock::time_point last_above_{};
};

struct SimResult {
    std::size_t transmissions = 0;
    std::size_t missed = 0;
    std::size_t false_holds = 0;  // holds of a channel that was not transmitting
    std::size_t retunes = 0;
    std::vector<double> delays_s;  // start of a transmission to its hold, sorted

    double percentile(double p) const {
        if (delays_s.empty()) return NAN;
        const auto i = static_cast<std::size_t>(std::round(p * static_cast<double>(delays_s.size() - 1)));
        return delays_s[i];
    }
};

// Runs `scanner` (anything with the Scanner's on_frame) over `seconds` of
// frames at `frame_rate_hz` from a radio starting at `center_hz`.
template <class AnyScanner>
SimResult simulate(AnyScanner& scanner, SimRadio& radio, std::span<const ResolvedChannel> channels,
                   std::span<const Transmission> plan, double center_hz, double frame_rate_hz, double seconds) {
    SimResult result;
    result.transmissions = plan.size();
    std::vector<std::optional<double>> held_at(plan.size());
    std::size_t first_live = 0;
    std::vector<Transmission> on_air;
    const auto frames = static_cast<std::size_t>(seconds * frame_rate_hz);
    for (std::size_t f = 1; f <= frames; ++f) {
        const double t = static_cast<double>(f) / frame_rate_hz;
        while (first_live < plan.size() && plan[first_live].end_s <= t) ++first_live;
        on_air.clear();
        for (std::size_t i = first_live; i < plan.size() && plan[i].start_s <= t; ++i) on_air.push_back(plan[i]);
        const SpectrumFrame& frame = radio.frame(t, channels, on_air);
        const ScanDecision decision = scanner.on_frame(frame, center_hz, kSimRate, sim_time(t));
        double wanted = center_hz;
        if (const auto* r = std::get_if<ScanRetune>(&decision)) wanted = r->center_hz;
        if (const auto* h = std::get_if<ScanHold>(&decision)) {
            wanted = h->center_hz;
            bool transmitting = false;
            for (std::size_t i = first_live; i < plan.size() && plan[i].start_s <= t; ++i) {
                if (plan[i].channel != h->channel) continue;
                transmitting = true;
                if (!held_at[i]) held_at[i] = t - plan[i].start_s;
            }
            if (!transmitting) ++result.false_holds;
        }
        if (wanted != center_hz) {
            center_hz = wanted;
            radio.retune(wanted, t);
            ++result.retunes;
        }
    }
    for (const auto& delay : held_at) {
        if (delay) {
            result.delays_s.push_back(*delay);
        } else {
            ++result.missed;
        }
    }
    std::sort(result.delays_s.begin(), result.delays_s.end());
    return result;
}

// 100 FM channels of 12.5 kHz on a 50 kHz raster from 150 MHz: 4.95 MHz,
// three band positions at 2.4 Msps.
inline std::vector<ScanChannel> three_band_channels() {
    std::vector<ScanChannel> list;
    for (int i = 0; i < 100; ++i) list.push_back(ScanChannel{150e6 + 50e3 * i, DemodMode::FM, 12500.0f, false, {}});
    return list;
}

// 100 FM channels of 12.5 kHz on a 12.5 kHz raster, 50 either side of a
// 50 kHz gap around `center_hz`: all inside the band centred there.
inline std::vector<ScanChannel> one_band_channels(double center_hz) {
    std::vector<ScanChannel> list;
    for (int i = 0; i < 50; ++i) {
        const double away = 25e3 + 12.5e3 * i;
        list.push_back(ScanChannel{center_hz - away, DemodMode::FM, 12500.0f, false, {}});
        list.push_back(ScanChannel{center_hz + away, DemodMode::FM, 12500.0f, false, {}});
    }
    return list;
}

}  // namespace tidelark::testing
