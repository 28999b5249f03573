#pragma once
// Splitting a rectangle into rows or columns by constraints.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "tui/geometry.hpp"

namespace tidelark::tui {

// Sizes along the split direction:
//  - length(n): exactly n cells;
//  - percentage(p): floor(total * p / 100) cells, p of the whole length;
//  - min(n): at least n cells; all min areas share what the others leave
//    (equal parts, the remainder one cell each to the first ones).
// When the fixed sizes and minimums do not fit, cells are taken away in this
// order until they do: from percentages (the last one first), then from the
// minimums (the last one first), then from lengths (the last one first).
// When there is no min area, what is left over stays unused after the last area.
struct Constraint {
    enum class Kind : std::uint8_t { Length, Percentage, Min };
    Kind kind = Kind::Length;
    std::uint16_t value = 0;

    static constexpr Constraint length(std::uint16_t n) { return {Kind::Length, n}; }
    static constexpr Constraint percentage(std::uint16_t p) { return {Kind::Percentage, p}; }
    static constexpr Constraint min(std::uint16_t n) { return {Kind::Min, n}; }

    bool operator==(const Constraint&) const = default;
};

// Sizes for `total` cells, one per constraint, by the rules above.
std::vector<std::uint16_t> split_sizes(std::uint16_t total, std::span<const Constraint> constraints);

// Rows from top to bottom, each the full width of `area`.
std::vector<Rect> split_vertical(Rect area, std::span<const Constraint> constraints);
// Columns from left to right, each the full height of `area`.
std::vector<Rect> split_horizontal(Rect area, std::span<const Constraint> constraints);

inline std::vector<Rect> split_vertical(Rect area, std::initializer_list<Constraint> constraints) {
    return split_vertical(area, std::span<const Constraint>(constraints.begin(), constraints.size()));
}
inline std::vector<Rect> split_horizontal(Rect area, std::initializer_list<Constraint> constraints) {
    return split_horizontal(area, std::span<const Constraint>(constraints.begin(), constraints.size()));
}

}  // namespace tidelark::tui
