#pragma once
// The squelch's decision on a block of IQ samples, and the decibels it and the
// volume are set in.

#include <span>

#include "commands.hpp"

namespace tidelark {

// 10^(dB/20) in single precision, as squelch and volume use it.
float db_to_linear(float db);

// Mean magnitude of the raw block, summed in sample order in single precision.
float mean_magnitude(std::span<const IqSample> block);

// Squelch decision: passes when squelch_lin <= 0 or the mean magnitude reaches it.
bool squelch_open(std::span<const IqSample> block, float squelch_lin);

}  // namespace tidelark
