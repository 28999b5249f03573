// The stereo decision from the pilot PLL's windows.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "blocks/stereo_decision.hpp"

using namespace tidelark::blocks;

// on_after[i] is the state expected right after windows[i] has been fed in, so both lists must
// have the same length.
struct DecisionCase {
    const char* name;
    std::vector<PilotWindow> windows;
    std::vector<bool> on_after;
};

TEST(StereoDecision, ThreeGoodWindowsToLightAndAFallingMeanToGoOut) {
    const PilotWindow pilot{0.1f, 0.9f};     // level 0.0707
    // 0.03 / sqrt(2) = 0.0212 lies between the two limits given to the constructor below, 0.02 and
    // 0.025.
    const PilotWindow weak{0.03f, 0.9f};     // level 0.021: keeps it on, cannot light it
    const PilotWindow noisy{0.1f, 0.3f};
    const PilotWindow none{0.0f, 0.05f};
    const DecisionCase cases[] = {
        {"lights on the third", {pilot, pilot, pilot}, {false, false, true}},
        {"one bad window restarts", {pilot, pilot, noisy, pilot, pilot, pilot}, {false, false, false, false, false, true}},
        {"weak pilot keeps it", {pilot, pilot, pilot, weak, weak, weak}, {false, false, true, true, true, true}},
        {"weak pilot cannot light", {weak, weak, weak, weak}, {false, false, false, false}},
        {"goes out as the mean falls", {pilot, pilot, pilot, none, none, none}, {false, false, true, true, true, false}},
    };
    for (const auto& c : cases) {
        StereoDecision d(0.025f, 0.02f);
        for (std::size_t i = 0; i < c.windows.size(); ++i) {
            d.update(c.windows[i]);
            EXPECT_EQ(d.on(), c.on_after[i]) << c.name << " window " << i;
            // While on, the level may not be under the lower limit; while off it has to read
            // exactly zero, not a small remainder.
            if (d.on()) {
                EXPECT_GE(d.level(), 0.02f) << c.name;
            } else {
                EXPECT_EQ(d.level(), 0.0f) << c.name;
            }
        }
    }
    StereoDecision d(0.025f, 0.02f);
    for (int i = 0; i < 3; ++i) d.update(pilot);
    EXPECT_FLOAT_EQ(d.blend_target(), 1.0f);
    // A NaN that got into a running mean would stay there for good, so the level must still be
    // finite after such a window.
    d.update({std::nanf(""), std::nanf("")});
    EXPECT_TRUE(std::isfinite(d.level()));
}
