/*
 * Divides a length among constraints and turns the sizes into adjoining rectangles. Both rectangle
 * splitters take their sizes from split_sizes and advance a running coordinate by each one.
 * Results keep the order of the constraints, and their sum never exceeds the length.
 */
#include "tui/layout.hpp"

#include <cstdint>

namespace tidelark::tui {

namespace {

using Kind = Constraint::Kind;

// Takes up to `*excess` cells from the sizes of kind `kind`, last area first.
void shrink(std::vector<std::uint32_t>& sizes, std::span<const Constraint> constraints, Kind kind,
            std::uint32_t& excess) {
    // The index is tested before it is decremented, so this unsigned loop ends after element 0 and
    // skips an empty list.
    for (std::size_t i = sizes.size(); i-- > 0 && excess > 0;) {
        if (constraints[i].kind != kind) continue;
        std::uint32_t take = std::min(sizes[i], excess);
        sizes[i] -= take;
        excess -= take;
    }
}

}  // namespace

std::vector<std::uint16_t> split_sizes(std::uint16_t total, std::span<const Constraint> constraints) {
    std::vector<std::uint32_t> sizes(constraints.size());
    std::uint32_t wanted = 0;
    std::size_t min_count = 0;
    for (std::size_t i = 0; i < constraints.size(); ++i) {
        const Constraint& c = constraints[i];
        switch (c.kind) {
            case Kind::Length: sizes[i] = c.value; break;
            case Kind::Percentage: sizes[i] = std::uint32_t{total} * std::min<std::uint32_t>(c.value, 100) / 100; break;
            case Kind::Min: sizes[i] = c.value; ++min_count; break;
        }
        wanted += sizes[i];
    }
    if (wanted > total) {
        std::uint32_t excess = wanted - total;
        // Total 10 with length 8, min 4 and 50 percent wants 17: the percentage loses 5, the min
        // 2, giving 8, 2, 0.
        shrink(sizes, constraints, Kind::Percentage, excess);
        shrink(sizes, constraints, Kind::Min, excess);
        shrink(sizes, constraints, Kind::Length, excess);
    } else if (min_count > 0) {
        // Total 10 with length 3, min 2 and min 0 leaves 5 spare: share 2, extra 1, giving 3, 5,
        // 2.
        std::uint32_t spare = total - wanted;
        std::uint32_t share = spare / static_cast<std::uint32_t>(min_count);
        std::uint32_t extra = spare % static_cast<std::uint32_t>(min_count);
        for (std::size_t i = 0; i < constraints.size(); ++i) {
            if (constraints[i].kind != Kind::Min) continue;
            sizes[i] += share + (extra > 0 ? 1 : 0);
            if (extra > 0) --extra;
        }
    }
    // Narrowing to 16 bits loses nothing, as the sizes now add up to at most total.
    return {sizes.begin(), sizes.end()};
}

std::vector<Rect> split_vertical(Rect area, std::span<const Constraint> constraints) {
    std::vector<Rect> out;
    out.reserve(constraints.size());
    std::uint16_t y = area.y;
    for (std::uint16_t h : split_sizes(area.height, constraints)) {
        // A size of 0 still gets a rectangle, so result indexes match constraint indexes.
        out.push_back({area.x, y, area.width, h});
        y = static_cast<std::uint16_t>(y + h);
    }
    return out;
}

std::vector<Rect> split_horizontal(Rect area, std::span<const Constraint> constraints) {
    std::vector<Rect> out;
    out.reserve(constraints.size());
    std::uint16_t x = area.x;
    for (std::uint16_t w : split_sizes(area.width, constraints)) {
        out.push_back({x, area.y, w, area.height});
        x = static_cast<std::uint16_t>(x + w);
    }
    return out;
}

}  // namespace tidelark::tui
