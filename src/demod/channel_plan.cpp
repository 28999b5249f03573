/*
 * Prices candidate decimations from the IQ rate with an estimated filter length and designs real
 * taps for the winner alone. The search starts at the strongest decimation allowed and tries each
 * total as a single stage and as pairs of stages. No state is kept between calls.
 */
#include "demod/channel_plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "blocks/fir_design.hpp"

namespace tidelark {

namespace {

constexpr double kChannelAttenDb = 75.0;

// Taps per input sample a stage costs, the yardstick for choosing a plan:
// Kaiser's length estimate, as the design uses it, without designing.
double stage_cost(const blocks::LowpassSpec& spec, double decimation_before, unsigned factor) {
    const double taps = static_cast<double>(
        blocks::kaiser_length(spec.atten_db + 3.0, spec.stop_hz - spec.pass_hz, spec.rate_hz));
    // A decimating filter runs once per output, so 100 taps after a decimation by 10, with factor
    // 5, cost 100 / 50 = 2 per input.
    return taps / (decimation_before * factor);
}

}  // namespace

ChannelPlan plan_channel(double fs, double min_rate, double pass, double stop) {
    const auto most = static_cast<unsigned>(std::clamp(std::floor(fs / min_rate), 1.0, 1e6));
    std::vector<std::pair<blocks::LowpassSpec, unsigned>> best;
    double best_rate = fs;
    double best_cost = std::numeric_limits<double>::infinity();
    // With fs 2400000 and min_rate 48000, most is 50 and least 40: rates from 48 to 60 kHz. A
    // total of 1 is reached only when most is 1, as most 2 already gives least 2.
    const unsigned least = std::max(1u, static_cast<unsigned>(std::ceil(0.8 * most)));
    for (unsigned total = most; total >= least && total >= 1; --total) {
        const double rate = fs / total;
        // What lies above rate - pass folds into the pass band, so the stop band must begin there
        // at the latest.
        const double edge = std::min(stop, rate - pass);
        if (total == 1) {
            // Without decimation nothing can alias: the filter only narrows the
            // channel, and a transition squeezed against Nyquist would cut into it.
            const double top = std::min(edge, 0.5 * fs);
            if (top < 1.2 * pass) return {{{{1.0f}, 1}}, rate};
            const blocks::LowpassSpec spec{pass, top, fs, kChannelAttenDb, 1.0};
            if (stage_cost(spec, 1.0, 1) < best_cost) {
                best = {{spec, 1}};
                best_rate = rate;
            }
            break;
        }
        for (unsigned second = 1; second <= 16 && second <= total; ++second) {
            if (total % second != 0) continue;
            const unsigned first = total / second;
            if (second > 1 && first == 1) continue;
            std::vector<std::pair<blocks::LowpassSpec, unsigned>> plan;
            double cost = 0.0;
            if (second == 1) {
                const blocks::LowpassSpec spec{pass, edge, fs, kChannelAttenDb, 1.0};
                cost = stage_cost(spec, 1.0, total);
                plan = {{spec, total}};
            } else {
                const double mid = fs / first;
                // This stage need only stop what would fold below edge at the rate mid; whatever
                // lands between edge and mid / 2 is left to the second stage.
                const blocks::LowpassSpec a{pass, mid - edge, fs, kChannelAttenDb, 1.0};
                const blocks::LowpassSpec b{pass, edge, mid, kChannelAttenDb, 1.0};
                cost = stage_cost(a, 1.0, first) + stage_cost(b, first, second);
                plan = {{a, first}, {b, second}};
            }
            // Strictly less, so a tie keeps the earlier candidate, which has the larger or equal
            // total decimation.
            if (cost < best_cost) {
                best_cost = cost;
                best = std::move(plan);
                best_rate = rate;
            }
        }
    }
    ChannelPlan chosen{{}, best_rate};
    for (const auto& [spec, factor] : best) chosen.stages.push_back({blocks::lowpass_taps(spec), factor});
    return chosen;
}

}  // namespace tidelark
