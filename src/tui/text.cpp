/*
 * Measures, cleans and cuts text by terminal columns instead of bytes. The loops walk a string
 * with decode_utf8, which moves the position on even over a malformed byte, and look each code
 * point up in is_control and two sorted range tables. A control counts as one column, the same as
 * the U+FFFD that sanitize puts in its place, so widths taken before and after cleaning agree.
 * draw_line hands spans to the buffer one by one and compares the columns gained with the span's
 * width to notice a cut.
 */
#include "tui/text.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace tidelark::tui {

namespace {

using Range = std::pair<char32_t, char32_t>;

// Main wide ranges: Hangul Jamo, CJK, Hangul syllables, full-width forms, emoji.
constexpr std::array<Range, 57> wide_ranges{{
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F64F}, {0x1F680, 0x1F6FF},
    {0x1F900, 0x1FAFF},
}};

// Combining marks and zero-width characters.
constexpr std::array<Range, 22> zero_width_ranges{{
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF},
    {0x05C1, 0x05C2}, {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A},
    {0x064B, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06DC}, {0x06DF, 0x06E4},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200D}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
}};

// The ranges must be sorted and must not overlap: the search finds the first range that starts
// after `cp`, so only the one before it can hold `cp`. For 0x2615 in the wide table that is 0x2614
// to 0x2615, a hit; 0x2616 lands on the same range and fails its upper end.
template <std::size_t N>
bool in_ranges(const std::array<Range, N>& ranges, char32_t cp) {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                               [](char32_t v, const Range& r) { return v < r.first; });
    // When `cp` lies below the first range there is no earlier element to look at.
    return it != ranges.begin() && cp <= std::prev(it)->second;
}

}  // namespace

bool is_control(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

int display_width(char32_t cp) {
    if (is_control(cp)) return 1;
    // Both tables start at 0x300 or above, so plain Latin text skips the two searches.
    if (cp < 0x300) return 1;
    if (in_ranges(zero_width_ranges, cp)) return 0;
    if (in_ranges(wide_ranges, cp)) return 2;
    return 1;
}

std::size_t display_width(std::string_view text) {
    std::size_t total = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        total += static_cast<std::size_t>(display_width(decode_utf8(text, pos)));
    }
    return total;
}

std::string sanitize(std::string_view text) {
    std::string out;
    // Only a first guess: a one-byte control or bad byte grows to the three bytes of U+FFFD.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = decode_utf8(text, pos);
        append_utf8(out, is_control(cp) ? replacement_char : cp);
    }
    return out;
}

std::string tail_fitting(std::string_view text, std::size_t columns) {
    // Cleaning comes first so that the offsets below refer to the string that is cut and returned.
    const std::string clean = sanitize(text);
    // Start offsets and widths of the characters, to walk back from the end.
    std::vector<std::pair<std::size_t, int>> chars;
    for (std::size_t pos = 0; pos < clean.size();) {
        const std::size_t start = pos;
        chars.emplace_back(start, display_width(decode_utf8(clean, pos)));
    }
    std::size_t first = chars.size();
    std::size_t used = 0;
    // Zero-width characters fit even when no column is left, so the walk can take a combining mark
    // and then stop at its base. The loop after this one drops such marks from the front.
    while (first > 0 && used + static_cast<std::size_t>(chars[first - 1].second) <= columns) {
        --first;
        used += static_cast<std::size_t>(chars[first].second);
    }
    while (first < chars.size() && chars[first].second == 0) ++first;  // its base was cut off
    return first < chars.size() ? clean.substr(chars[first].first) : std::string();
}

std::uint32_t draw_line(Buffer& buffer, Rect area, const Line& line, Style base) {
    std::uint32_t x = area.x;
    if (area.empty()) return x;
    for (const Span& span : line) {
        std::uint32_t room = area.right() - x;
        if (room == 0) break;
        std::uint32_t start = x;
        // With 3 columns of room and two wide characters, only one is drawn: 2 columns gained
        // against a width of 4, so the loop ends and a following narrow span can't slip into the
        // free third column.
        x = buffer.set_string(x, area.y, span.text, base.patched(span.style), room);
        // Once something was cut, nothing after it may show.
        if (x - start < display_width(span.text)) break;
    }
    return x;
}

}  // namespace tidelark::tui
