#pragma once
// The key overview: every key and mouse action, grouped by where it acts. The
// overlay is drawn from this list alone, and tests hold it against the input
// tables and the README, so a binding added without an entry is caught.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "tui/buffer.hpp"
#include "tui/geometry.hpp"

namespace tidelark {

struct KeyHelp {
    // Key names separated by single spaces, shown as written: a character key
    // is its character, the others are ← → ↑ ↓ Enter Esc Backspace Ctrl+X.
    std::string_view keys;
    std::string_view action;
};

struct KeyHelpGroup {
    std::string_view title;
    std::span<const KeyHelp> entries;
};

// Where keys act: the entries share their group (f and b take the same keys).
// The scan's keys act on the main screen too; they have a group of their own.
enum class KeyHelpPlace { Main, Scan, BookmarkList, Entries, KeyOverview, Mouse };

// The groups in the order shown; one per KeyHelpPlace, in that enum's order.
std::span<const KeyHelpGroup> key_overview();
const KeyHelpGroup& key_help_group(KeyHelpPlace place);

// The overlay over the whole `screen`: a titled window whose
// groups run down in columns, as many as fit side by side. `scan_lines`
// (sanitised text) follow the scan's keys.
void draw_key_overview(tui::Rect screen, tui::Buffer& buffer, std::span<const std::string> scan_lines = {});

// The widest scan line that shows whole on an 80 x 24 terminal, and how many
// of them fit there.
inline constexpr std::size_t kKeyOverviewLineWidth = 25;
inline constexpr std::size_t kKeyOverviewScanLines = 2;

}  // namespace tidelark
