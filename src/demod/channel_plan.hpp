#pragma once
// The channel filter's plan: how a demodulator decimates from the IQ rate to
// its channel rate, in one decimating stage or two, with the taps of each.

#include <vector>

namespace tidelark {

struct ChannelStage {
    std::vector<float> taps;
    unsigned factor = 1;
};

struct ChannelPlan {
    std::vector<ChannelStage> stages;
    double rate = 1.0;  // the channel rate, Hz
};

// Decimation from fs to at least min_rate, passing +-pass and stopping from
// `stop` (or from the rate less the pass band, if that is lower), in one stage
// or two: a first stage with a wide transition that only guards the band that
// will be kept, then the sharp one at the lower rate. Of the decimations
// between 0.8 and 1.0 times the largest allowed, the plan with the fewest taps
// per input wins.
ChannelPlan plan_channel(double fs, double min_rate, double pass, double stop);

}  // namespace tidelark
