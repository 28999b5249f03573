// The non-finite guard at the chain's entrance.
#include <gtest/gtest.h>

#include <complex>
#include <limits>
#include <vector>

#include "blocks/non_finite.hpp"

using namespace tidelark::blocks;

namespace {

using IqSample = std::complex<float>;
using IqBlock = std::vector<IqSample>;

}  // namespace

TEST(NonFiniteGuard, ZeroesWholeSamplesWithANonFinitePart) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // 3e38 lies just below the largest float, so that sample must survive, although its squared
    // magnitude would overflow to infinity.
    IqBlock z = {{1, 2}, {nan, 0}, {0, inf}, {-inf, -inf}, {3e38f, -3e38f}, {-1, 0.5f}};
    // The count is of samples, not parts: {-inf, -inf} adds one. A single bad part also clears its
    // finite partner, as {nan, 1} shows below.
    EXPECT_EQ(zero_non_finite(z.data(), z.size()), 3u);
    const IqBlock expected = {{1, 2}, {0, 0}, {0, 0}, {0, 0}, {3e38f, -3e38f}, {-1, 0.5f}};
    EXPECT_EQ(z, expected);
    const IqBlock source = {{nan, 1}, {2, 3}};
    IqBlock copy(2);
    EXPECT_EQ(copy_finite(source.data(), 2, copy.data()), 1u);
    EXPECT_EQ(copy, (IqBlock{{0, 0}, {2, 3}}));
}
