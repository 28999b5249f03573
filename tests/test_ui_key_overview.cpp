// The key overview against the key tables it describes and the README.

#include "ui/key_overview.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ui/keys.hpp"
#include "tui/buffer.hpp"

namespace tidelark {
namespace {

using tui::KeyCode;
using tui::KeyEvent;
using tui::Modifiers;

std::set<std::string> tokens_of(const KeyHelpGroup& group) {
    std::set<std::string> out;
    for (const KeyHelp& entry : group.entries) {
        std::istringstream words{std::string(entry.keys)};
        for (std::string word; words >> word;) out.insert(word);
    }
    return out;
}

// Every key a terminal can send, under the name the overview gives it.
std::vector<std::pair<std::string, KeyEvent>> every_key() {
    std::vector<std::pair<std::string, KeyEvent>> keys{
        {"←", {KeyCode::Left, 0, Modifiers::None}},      {"→", {KeyCode::Right, 0, Modifiers::None}},
        {"↑", {KeyCode::Up, 0, Modifiers::None}},        {"↓", {KeyCode::Down, 0, Modifiers::None}},
        {"Enter", {KeyCode::Enter, 0, Modifiers::None}}, {"Esc", {KeyCode::Esc, 0, Modifiers::None}},
        {"Backspace", {KeyCode::Backspace, 0, Modifiers::None}},
    };
    for (KeyCode code : {KeyCode::Tab, KeyCode::BackTab, KeyCode::Home, KeyCode::End, KeyCode::PageUp,
                         KeyCode::PageDown, KeyCode::Insert, KeyCode::Delete, KeyCode::Function, KeyCode::Other}) {
        keys.push_back({"code " + std::to_string(int(code)), {code, 1, Modifiers::None}});
    }
    for (char32_t c = 0x20; c < 0x7f; ++c) {
        keys.push_back({std::string(1, static_cast<char>(c)), {KeyCode::Char, c, Modifiers::None}});
        if (c >= U'a' && c <= U'z') {
            const char upper = static_cast<char>(c - U'a' + 'A');
            keys.push_back({std::string("Ctrl+") + upper, {KeyCode::Char, c, Modifiers::Control}});
        }
    }
    return keys;
}

// Whether a key does anything in the mode `state` is in: commands, a mode
// change or, for Ctrl+Z, a suspend.
bool acts(InputState state, const KeyEvent& key) {
    const InputMode before = state.mode;
    return !handle_key(state, key).empty() || state.mode != before || is_suspend_key(key);
}

// Modifiers are ignored but for c and z, so Ctrl+letter counts only where it
// differs from the plain letter.
bool listed_as_itself(const InputState& state, const std::pair<std::string, KeyEvent>& named) {
    const KeyEvent& key = named.second;
    if (key.mods != Modifiers::Control) return true;
    InputState plain_state = state;
    InputState ctrl_state = state;
    KeyEvent plain = key;
    plain.mods = Modifiers::None;
    std::vector<Command> with = handle_key(ctrl_state, key);
    std::vector<Command> without = handle_key(plain_state, plain);
    if (is_suspend_key(key)) return true;
    if (with.size() != without.size()) return true;
    for (std::size_t i = 0; i < with.size(); ++i) {
        if (with[i].index() != without[i].index()) return true;
    }
    return false;
}

InputState in_mode(InputMode mode) {
    InputState state = make_input_state(1);
    state.mode = mode;
    return state;
}

// A key added to a table without an entry in the overview, or an entry left
// for a key that does nothing, fails here.
TEST(KeyOverview, ListsExactlyTheKeysThatActInEachPlace) {
    // The scan's keys act on the main screen; they have a group of their own.
    const std::vector<std::pair<InputMode, std::vector<KeyHelpPlace>>> places{
        {InputMode::Normal, {KeyHelpPlace::Main, KeyHelpPlace::Scan}},
        {InputMode::BookmarkList, {KeyHelpPlace::BookmarkList}},
        {InputMode::KeyOverview, {KeyHelpPlace::KeyOverview}},
    };
    for (const auto& [mode, groups] : places) {
        const KeyHelpPlace place = groups.front();
        std::set<std::string> listed;
        for (KeyHelpPlace group : groups) listed.merge(tokens_of(key_help_group(group)));
        std::set<std::string> acting;
        for (const auto& named : every_key()) {
            const InputState state = in_mode(mode);
            if (!acts(state, named.second) || !listed_as_itself(state, named)) continue;
            acting.insert(named.first);
        }
        // Ctrl+Z suspends everywhere; the overview names it once, on the main screen.
        if (place != KeyHelpPlace::Main) acting.erase("Ctrl+Z");
        EXPECT_EQ(listed, acting) << key_help_group(place).title;
    }
}

// Both entries take Backspace, Enter and Esc, and the frequency entry its
// digits and full stop; the name entry any other character.
TEST(KeyOverview, ListsTheEntriesKeys) {
    const std::set<std::string> listed = tokens_of(key_help_group(KeyHelpPlace::Entries));
    for (InputMode mode : {InputMode::FrequencyEntry, InputMode::BookmarkNameEntry}) {
        for (const auto& [name, key] : every_key()) {
            InputState state = in_mode(mode);
            if (key.code == KeyCode::Char || !acts(state, key)) continue;
            EXPECT_TRUE(listed.contains(name)) << name;
        }
    }
    EXPECT_TRUE(listed.contains("0-9") && listed.contains("."));
    for (const KeyHelpGroup& group : key_overview()) EXPECT_FALSE(group.entries.empty()) << group.title;
}

// The README's key table names every key of the overview, in its first column.
TEST(KeyOverview, TheReadmeKeyTableNamesEveryKey) {
    std::ifstream file(std::string(TIDELARK_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(file) << "README.md";
    std::string keys_column;
    bool in_keys = false;
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with("## ")) in_keys = line == "## Keys";
        if (!in_keys || !line.starts_with("| ")) continue;
        keys_column += line.substr(0, line.find(" | ", 2)) + "\n";
    }
    ASSERT_FALSE(keys_column.empty()) << "no key table under '## Keys'";
    for (const KeyHelpGroup& group : key_overview()) {
        for (const std::string& token : tokens_of(group)) {
            EXPECT_NE(keys_column.find(token), std::string::npos) << group.title << ": " << token;
        }
    }
}

std::string screen_text(const tui::Buffer& buffer) {
    std::string out;
    for (std::uint32_t y = 0; y < buffer.area().height; ++y) {
        for (std::uint32_t x = 0; x < buffer.area().width; ++x) out += buffer.cell(x, y)->symbol();
        out += "\n";
    }
    return out;
}

// On an 80 x 24 terminal, the smallest usual one, every entry shows whole,
// and so do the scan's lines at their widest.
TEST(KeyOverview, EveryEntryShowsOnAnEightyByTwentyFourScreen) {
    tui::Buffer buffer(tui::Rect{0, 0, 80, 24});
    const std::vector<std::string> scan_lines{"locked out: 1090.0000 +1", std::string(kKeyOverviewLineWidth, 'x')};
    ASSERT_EQ(scan_lines.size(), kKeyOverviewScanLines);
    draw_key_overview(buffer.area(), buffer, scan_lines);
    const std::string text = screen_text(buffer);
    for (const std::string& line : scan_lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_NE(text.find("Keys (Esc, ? or q to close)"), std::string::npos) << text;
    for (const KeyHelpGroup& group : key_overview()) {
        EXPECT_NE(text.find(std::string(group.title)), std::string::npos) << group.title << "\n" << text;
        for (const KeyHelp& entry : group.entries) {
            EXPECT_NE(text.find(std::string(entry.action)), std::string::npos) << entry.action << "\n" << text;
            EXPECT_NE(text.find(std::string(entry.keys)), std::string::npos) << entry.keys << "\n" << text;
        }
    }
    // A tiny screen cuts it without writing outside.
    tui::Buffer tiny(tui::Rect{0, 0, 10, 4});
    draw_key_overview(tiny.area(), tiny);
    EXPECT_NE(screen_text(tiny).find("Keys"), std::string::npos);
}

}  // namespace
}  // namespace tidelark
