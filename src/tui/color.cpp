/*
 * Picks the colour mode from the environment and maps RGB colours to palette indexes by comparing
 * the closest cube colour with the closest gray.
 */
#include "tui/color.hpp"

#include <array>
#include <cstdlib>
#include <string_view>

namespace tidelark::tui {

namespace {

constexpr std::array<int, 6> cube_levels{0, 95, 135, 175, 215, 255};

int nearest_cube_step(int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i) {
        // The strict comparison keeps the lower step on a tie: 115 is 20 from both 95 and 135 and
        // gives step 1.
        if (std::abs(cube_levels[i] - v) < std::abs(cube_levels[best] - v)) best = i;
    }
    return best;
}

int squared_distance(int r1, int g1, int b1, int r2, int g2, int b2) {
    return (r1 - r2) * (r1 - r2) + (g1 - g2) * (g1 - g2) + (b1 - b2) * (b1 - b2);
}

}  // namespace

ColorMode color_mode_from_environment() {
    const char* value = std::getenv("COLORTERM");
    if (value == nullptr) return ColorMode::Palette256;
    std::string_view v{value};
    return (v == "truecolor" || v == "24bit") ? ColorMode::TrueColor : ColorMode::Palette256;
}

std::uint8_t palette_index(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    int ri = nearest_cube_step(r), gi = nearest_cube_step(g), bi = nearest_cube_step(b);
    int cube_d = squared_distance(r, g, b, cube_levels[ri], cube_levels[gi], cube_levels[bi]);
    // Gray ramp 232..255 runs 8, 18, ..., 238.
    int mean = (r + g + b) / 3;
    // Adding 5 rounds to the nearest step: mean 128 gives 125 / 10 = 12, which is gray 128.
    int gray_step = mean < 8 ? 0 : (mean > 238 ? 23 : (mean - 8 + 5) / 10);
    int gray = 8 + 10 * gray_step;
    int gray_d = squared_distance(r, g, b, gray, gray, gray);
    // The cube wins ties. For (128, 128, 128) the cube's 135s are 147 away and the gray 0, so the
    // result is 244.
    if (gray_d < cube_d) return static_cast<std::uint8_t>(232 + gray_step);
    return static_cast<std::uint8_t>(16 + 36 * ri + 6 * gi + bi);
}

}  // namespace tidelark::tui
