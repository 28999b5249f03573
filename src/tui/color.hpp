#pragma once
// Terminal colours and cell styles.

#include <cstdint>

namespace tidelark::tui {

// The sixteen standard terminal colours. Gray is the normal white (SGR 37/47),
// DarkGray the bright black (90/100) and White the bright white (97/107).
enum class NamedColor : std::uint8_t {
    Black, Red, Green, Yellow, Blue, Magenta, Cyan, Gray,
    DarkGray, LightRed, LightGreen, LightYellow, LightBlue, LightMagenta, LightCyan, White,
};

struct Color {
    enum class Kind : std::uint8_t { Reset, Named, Rgb };

    Kind kind = Kind::Reset;
    NamedColor name = NamedColor::Black;  // meaningful for Kind::Named only
    std::uint8_t r = 0, g = 0, b = 0;     // meaningful for Kind::Rgb only

    // The terminal's own default colour.
    static constexpr Color reset() { return {}; }
    static constexpr Color named(NamedColor n) { return {Kind::Named, n, 0, 0, 0}; }
    static constexpr Color rgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
        return {Kind::Rgb, NamedColor::Black, red, green, blue};
    }
    constexpr bool is_reset() const { return kind == Kind::Reset; }

    static const Color Black, Red, Green, Yellow, Blue, Magenta, Cyan, Gray, DarkGray,
        LightRed, LightGreen, LightYellow, LightBlue, LightMagenta, LightCyan, White;

    bool operator==(const Color&) const = default;
};

inline constexpr Color Color::Black = Color::named(NamedColor::Black);
inline constexpr Color Color::Red = Color::named(NamedColor::Red);
inline constexpr Color Color::Green = Color::named(NamedColor::Green);
inline constexpr Color Color::Yellow = Color::named(NamedColor::Yellow);
inline constexpr Color Color::Blue = Color::named(NamedColor::Blue);
inline constexpr Color Color::Magenta = Color::named(NamedColor::Magenta);
inline constexpr Color Color::Cyan = Color::named(NamedColor::Cyan);
inline constexpr Color Color::Gray = Color::named(NamedColor::Gray);
inline constexpr Color Color::DarkGray = Color::named(NamedColor::DarkGray);
inline constexpr Color Color::LightRed = Color::named(NamedColor::LightRed);
inline constexpr Color Color::LightGreen = Color::named(NamedColor::LightGreen);
inline constexpr Color Color::LightYellow = Color::named(NamedColor::LightYellow);
inline constexpr Color Color::LightBlue = Color::named(NamedColor::LightBlue);
inline constexpr Color Color::LightMagenta = Color::named(NamedColor::LightMagenta);
inline constexpr Color Color::LightCyan = Color::named(NamedColor::LightCyan);
inline constexpr Color Color::White = Color::named(NamedColor::White);

// A style is laid over cells as a patch: a Reset colour leaves the cell's colour
// as it is and bold=false leaves the cell's bold as it is. To bring cells back to
// the terminal's defaults, fill them with a default Cell (Buffer::fill / reset).
struct Style {
    Color fg;
    Color bg;
    bool bold = false;

    constexpr Style with_fg(Color c) const { return {c, bg, bold}; }
    constexpr Style with_bg(Color c) const { return {fg, c, bold}; }
    constexpr Style with_bold(bool on = true) const { return {fg, bg, on}; }
    // `over` laid on top of this style, by the patch rule above.
    constexpr Style patched(Style over) const {
        return {over.fg.is_reset() ? fg : over.fg, over.bg.is_reset() ? bg : over.bg,
                bold || over.bold};
    }

    bool operator==(const Style&) const = default;
};

// How RGB colours are sent: as 24-bit SGR, or mapped to the 256-colour palette.
enum class ColorMode : std::uint8_t { TrueColor, Palette256 };

// TrueColor when the environment's COLORTERM is "truecolor" or "24bit", else Palette256.
ColorMode color_mode_from_environment();

// Index (16..255) of the xterm 256-colour palette entry nearest to an RGB colour,
// chosen between the nearest 6x6x6 cube entry and the nearest gray-ramp entry by
// squared distance.
std::uint8_t palette_index(std::uint8_t r, std::uint8_t g, std::uint8_t b);

}  // namespace tidelark::tui
