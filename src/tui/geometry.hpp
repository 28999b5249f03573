#pragma once
// Rectangles of terminal cells.

#include <algorithm>
#include <cstdint>

namespace tidelark::tui {

struct Rect {
    std::uint16_t x = 0, y = 0, width = 0, height = 0;

    constexpr std::uint32_t area() const { return std::uint32_t{width} * height; }
    constexpr bool empty() const { return width == 0 || height == 0; }
    constexpr std::uint32_t left() const { return x; }
    constexpr std::uint32_t top() const { return y; }
    // One past the last column / row.
    constexpr std::uint32_t right() const { return std::uint32_t{x} + width; }
    constexpr std::uint32_t bottom() const { return std::uint32_t{y} + height; }
    constexpr bool contains(std::uint32_t px, std::uint32_t py) const {
        return px >= left() && px < right() && py >= top() && py < bottom();
    }

    // The rectangle shrunk by `margin` cells on every side (empty when too small).
    constexpr Rect inner(std::uint16_t margin) const {
        if (2u * margin >= width || 2u * margin >= height) {
            return {static_cast<std::uint16_t>(std::min<std::uint32_t>(x + margin, 0xffff)),
                    static_cast<std::uint16_t>(std::min<std::uint32_t>(y + margin, 0xffff)), 0, 0};
        }
        return {static_cast<std::uint16_t>(x + margin), static_cast<std::uint16_t>(y + margin),
                static_cast<std::uint16_t>(width - 2 * margin),
                static_cast<std::uint16_t>(height - 2 * margin)};
    }

    // The cells both rectangles cover; width and height 0 when they do not meet.
    constexpr Rect intersection(Rect other) const {
        std::uint32_t l = std::max(left(), other.left());
        std::uint32_t t = std::max(top(), other.top());
        std::uint32_t r = std::min(right(), other.right());
        std::uint32_t b = std::min(bottom(), other.bottom());
        if (r <= l || b <= t) return {static_cast<std::uint16_t>(l), static_cast<std::uint16_t>(t), 0, 0};
        return {static_cast<std::uint16_t>(l), static_cast<std::uint16_t>(t),
                static_cast<std::uint16_t>(r - l), static_cast<std::uint16_t>(b - t)};
    }

    // One row of the rectangle (empty if out of range).
    constexpr Rect row(std::uint16_t index) const {
        if (index >= height) return {x, y, 0, 0};
        return {x, static_cast<std::uint16_t>(y + index), width, 1};
    }

    bool operator==(const Rect&) const = default;
};

}  // namespace tidelark::tui
