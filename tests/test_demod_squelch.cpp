/*
 * Checks that the squelch opens when a block's mean magnitude exactly equals the threshold and
 * stays closed one float step above it.
 */
#include "demod/squelch.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace tidelark;

TEST(Squelch, ThresholdIsInclusive) {
    const IqBlock block = {{0.3f, 0.1f}, {-0.2f, 0.05f}, {0.0f, -0.7f}, {0.11f, 0.0f}};
    const float m = mean_magnitude(block);
    EXPECT_TRUE(squelch_open(block, m));
    EXPECT_FALSE(squelch_open(block, std::nextafter(m, 1.0f)));
    EXPECT_TRUE(squelch_open(block, 0.0f));
    EXPECT_TRUE(squelch_open(block, -1.0f));
}
