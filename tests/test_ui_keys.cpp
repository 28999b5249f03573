/*
 * Checks how key and mouse events become commands, and how the state kept between events decides
 * the result. Key sequences go one event at a time through handle_key against a single InputState,
 * and the commands come back as text, so an expected list fixes both their content and their
 * order. The state carries the mode, the typed text and the bookmark count, which is why q can
 * quit, be text or close a dialog. Mouse events go through handle_mouse with a time supplied by
 * the test, so double clicks don't depend on how fast the test runs.
 */
#include "ui/keys.hpp"
#include "command_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tidelark {
namespace {

using tui::KeyCode;
using tui::KeyEvent;
using tui::Modifiers;

KeyEvent ch(char32_t c, Modifiers mods = Modifiers::None) { return {KeyCode::Char, c, mods}; }
KeyEvent key(KeyCode code) { return {code, 0, Modifiers::None}; }
// A control chord is the plain letter with the Control modifier, not a control byte such as 0x03.
KeyEvent ctrl(char32_t c) { return ch(c, Modifiers::Control); }

// The state is changed in place, so mode and text carry over from key to key and from one call to
// the next. A key may add no command, one or several; Enter in a filled entry adds two.
std::vector<std::string> press(InputState& state, const std::vector<KeyEvent>& keys) {
    std::vector<std::string> out;
    for (const KeyEvent& k : keys) {
        for (const Command& c : handle_key(state, k)) out.push_back(show(c));
    }
    return out;
}

struct NormalCase {
    KeyEvent key;
    const char* expected;  // "" for nothing
};

class NormalKeys : public ::testing::TestWithParam<NormalCase> {};

// Each case starts from a fresh state with no bookmarks, so no key depends on an earlier one.
TEST_P(NormalKeys, SendTheirCommandAndStayNormal) {
    InputState state = make_input_state(0);
    std::vector<std::string> sent = press(state, {GetParam().key});
    // Only the first command is compared, so the size check below is what catches a key that sends
    // two.
    std::string joined = sent.empty() ? "" : sent[0];
    EXPECT_LE(sent.size(), 1u);
    EXPECT_EQ(joined, GetParam().expected);
    EXPECT_EQ(state.mode, InputMode::Normal);
}

// The modifier cases matter most: Control alone turns c into Quit, while Ctrl+Shift+c and Alt+c
// still cycle the colour scheme, and Ctrl+q acts like q. The frequency steps grow tenfold from
// arrows to brackets to braces: 100000, 1000000, 10000000.
INSTANTIATE_TEST_SUITE_P(
    Table, NormalKeys,
    ::testing::Values(
        NormalCase{key(KeyCode::Left), "AdjustFrequency(-100000.000000)"},
        NormalCase{key(KeyCode::Right), "AdjustFrequency(100000.000000)"},
        NormalCase{ch('['), "AdjustFrequency(-1000000.000000)"},
        NormalCase{ch(']'), "AdjustFrequency(1000000.000000)"},
        NormalCase{ch('{'), "AdjustFrequency(-10000000.000000)"},
        NormalCase{ch('}'), "AdjustFrequency(10000000.000000)"},
        NormalCase{ch('-'), "SampleRateDown"}, NormalCase{ch('+'), "SampleRateUp"},
        NormalCase{ch('='), "SampleRateUp"}, NormalCase{ch('g'), "AdjustGain(-3.000000)"},
        NormalCase{ch('G'), "AdjustGain(3.000000)"}, NormalCase{ch('r'), "AutoGain"},
        NormalCase{ch('p'), "TogglePeakHold"}, NormalCase{ch('P'), "ResetPeakHold"},
        NormalCase{ch('a'), "AdjustAvgAlpha(-0.050000f)"},
        NormalCase{ch('A'), "AdjustAvgAlpha(0.050000f)"}, NormalCase{ch('m'), "CycleDemodMode"},
        NormalCase{ch('s'), "AdjustSquelch(-1.000000f)"},
        NormalCase{ch('S'), "AdjustSquelch(1.000000f)"},
        NormalCase{ch('v'), "AdjustVolume(-3.000000f)"},
        NormalCase{ch('V'), "AdjustVolume(3.000000f)"},
        NormalCase{ch('n'), "AdjustBandwidth(-5000.000000f)"},
        NormalCase{ch('N'), "AdjustBandwidth(5000.000000f)"},
        NormalCase{ch(','), "AdjustDemodOffset(-10000.000000)"},
        NormalCase{ch('.'), "AdjustDemodOffset(10000.000000)"},
        NormalCase{ch('<'), "AdjustDemodOffset(-100000.000000)"},
        NormalCase{ch('>'), "AdjustDemodOffset(100000.000000)"},
        NormalCase{ch('0'), "SetDemodOffset(0.000000)"}, NormalCase{ch('R'), "ToggleIqRecording"},
        NormalCase{ch('w'), "ToggleWavRecording"}, NormalCase{ctrl('c'), "Quit"},
        NormalCase{ch('c'), "CycleColorScheme"},
        NormalCase{ch('c', Modifiers::Control | Modifiers::Shift), "CycleColorScheme"},
        NormalCase{ch('c', Modifiers::Alt), "CycleColorScheme"}, NormalCase{ch('q'), "Quit"},
        NormalCase{ctrl('q'), "Quit"}, NormalCase{ch('m', Modifiers::Alt), "CycleDemodMode"},
        NormalCase{ch('D'), "ToggleDisplayPace"},
        NormalCase{ch('o'), "CycleAgc"}, NormalCase{ch('C'), "SelectCw"},
        NormalCase{ch('x'), "ToggleNotch"}, NormalCase{ch('X'), "ToggleAutoNotch"},
        NormalCase{ch('h'), "AdjustNotch(-50.000000f)"}, NormalCase{ch('H'), "AdjustNotch(50.000000f)"},
        NormalCase{ch('i'), "ToggleNoiseBlanker"}, NormalCase{ch('I'), "ToggleIqCorrection"},
        NormalCase{ch('t'), "StepToneSquelch(-1)"}, NormalCase{ch('T'), "StepToneSquelch(1)"},
        NormalCase{ch('e'), "ToggleScan(bookmarks)"}, NormalCase{ch('E'), "ToggleScan(ranges)"},
        NormalCase{ch('L'), "LockOutScanChannel"}, NormalCase{ch('l'), "CycleGainStage"},
        NormalCase{ch('y'), "CycleAntenna"}, NormalCase{ch('Z'), ""},
        NormalCase{key(KeyCode::Up), ""},
        NormalCase{key(KeyCode::Enter), ""}, NormalCase{key(KeyCode::Esc), ""},
        NormalCase{key(KeyCode::Backspace), ""}));

// Opening an entry sends its empty text at once, before anything is typed.
TEST(NormalKeysOpen, DialogsSwitchTheMode) {
    InputState state = make_input_state(0);
    EXPECT_EQ(press(state, {ch('f')}), std::vector<std::string>{"FrequencyInput()"});
    EXPECT_EQ(state.mode, InputMode::FrequencyEntry);
    // A fresh state is needed before each key: in the frequency entry left open above, b would be
    // ignored.
    state = make_input_state(0);
    EXPECT_EQ(press(state, {ch('b')}), std::vector<std::string>{"BookmarkNameInput()"});
    EXPECT_EQ(state.mode, InputMode::BookmarkNameEntry);
    state = make_input_state(0);
    EXPECT_EQ(press(state, {ch('B')}), std::vector<std::string>{"OpenBookmarks"});
    EXPECT_EQ(state.mode, InputMode::BookmarkList);
}

TEST(FrequencyEntryKeys, TypingAndEnterSendTheWholeTextEachTime) {
    InputState state = make_input_state(0);
    std::vector<std::string> sent =
        press(state, {ch('f'), ch('1'), ch('0'), ch('0'), ch('.'), ch('5'), key(KeyCode::Enter)});
    // Seven keys give eight commands. Each carries the whole text so far, not just the new
    // character, and Enter repeats 100.5 before the submit.
    EXPECT_EQ(sent, (std::vector<std::string>{"FrequencyInput()", "FrequencyInput(1)", "FrequencyInput(10)",
                                              "FrequencyInput(100)", "FrequencyInput(100.)",
                                              "FrequencyInput(100.5)", "FrequencyInput(100.5)",
                                              "FrequencyInputSubmit"}));
    EXPECT_EQ(state.mode, InputMode::Normal);
    // The text is cleared on leaving, so the next entry starts empty.
    EXPECT_TRUE(state.text.empty());
}

TEST(FrequencyEntryKeys, OnlyDigitsAndFullStopsAreTaken) {
    InputState state = make_input_state(0);
    // Of these eleven keys only f, 1, the two full stops, 2 and 3 send something, hence six
    // commands. Ctrl+C and q do not quit while the entry is open.
    std::vector<std::string> sent =
        press(state, {ch('f'), ch('1'), ch('a'), ctrl('c'), ch('q'), ch('.'), ch('2'), ch('.'), ch('3'),
                      key(KeyCode::Left), key(KeyCode::Tab)});
    // The entry filters characters but does not check the number's form, so a second full stop is
    // accepted.
    EXPECT_EQ(sent.back(), "FrequencyInput(1.2.3)");
    EXPECT_EQ(sent.size(), 6u);
    EXPECT_EQ(state.mode, InputMode::FrequencyEntry);
}

TEST(FrequencyEntryKeys, BackspaceResendsEvenWhenEmptyAndEmptyEnterCancels) {
    InputState state = make_input_state(0);
    // The second Backspace finds no text to remove, yet still sends the empty text and leaves the
    // entry open.
    EXPECT_EQ(press(state, {ch('f'), ch('7'), key(KeyCode::Backspace), key(KeyCode::Backspace)}),
              (std::vector<std::string>{"FrequencyInput()", "FrequencyInput(7)", "FrequencyInput()",
                                        "FrequencyInput()"}));
    EXPECT_EQ(state.mode, InputMode::FrequencyEntry);
    // Enter on an empty text sends the cancel alone, with neither a repeated text nor a submit.
    EXPECT_EQ(press(state, {key(KeyCode::Enter)}), std::vector<std::string>{"FrequencyInputCancel"});
    EXPECT_EQ(state.mode, InputMode::Normal);
    // Esc drops the typed 9 without sending it again.
    EXPECT_EQ(press(state, {ch('f'), ch('9'), key(KeyCode::Esc)}),
              (std::vector<std::string>{"FrequencyInput()", "FrequencyInput(9)", "FrequencyInputCancel"}));
    EXPECT_EQ(state.mode, InputMode::Normal);
    EXPECT_TRUE(state.text.empty());
}

TEST(BookmarkNameKeys, AnyNonControlCharacterIsTakenIncludingCtrlC) {
    InputState state = make_input_state(0);
    // Ten keys give six commands. Escape (0x1b), delete (0x7f) and 0x85 are control characters and
    // are dropped, as is 0xD800, a lone surrogate that has no valid UTF-8 form. Ctrl+C adds a
    // plain c, since the entry looks at the character and not at the modifier.
    std::vector<std::string> sent =
        press(state, {ch('b'), ctrl('c'), ch('q'), ch(U'\u00e9'), ch(0x1b), ch(0x7f), ch(0x85), ch(' '),
                      ch(U'\U0001F4FB'), ch(0xD800)});
    EXPECT_EQ(sent, (std::vector<std::string>{"BookmarkNameInput()", "BookmarkNameInput(c)",
                                              "BookmarkNameInput(cq)", "BookmarkNameInput(cq\u00e9)",
                                              "BookmarkNameInput(cq\u00e9 )",
                                              "BookmarkNameInput(cq\u00e9 \U0001F4FB)"}));
    EXPECT_EQ(state.mode, InputMode::BookmarkNameEntry);
}

// Ctrl+Z suspends (the input thread turns it into SIGTSTP) in every mode, as
// in a cooked terminal: it sends no command, is never text, changes no mode.
TEST(SuspendKey, CtrlZIsNeitherACommandNorTextInAnyMode) {
    // The opening keys lead into the mode under test; mode and text are what must still hold after
    // Ctrl+Z.
    struct Case {
        const char* name;
        std::vector<KeyEvent> opening;
        InputMode mode;
        std::string text;
    };
    const Case cases[] = {
        {"normal", {}, InputMode::Normal, ""},
        {"frequency entry", {ch('f'), ch('1')}, InputMode::FrequencyEntry, "1"},
        {"name entry", {ch('b'), ch('a')}, InputMode::BookmarkNameEntry, "a"},
        {"list", {ch('B')}, InputMode::BookmarkList, ""},
    };
    for (const Case& c : cases) {
        InputState state = make_input_state(0);
        // The commands of the opening keys are discarded here, so the next check sees only what
        // Ctrl+Z sends.
        press(state, c.opening);
        EXPECT_TRUE(press(state, {ctrl('z')}).empty()) << c.name;
        EXPECT_EQ(state.mode, c.mode) << c.name;
        EXPECT_EQ(state.text, c.text) << c.name;
    }
    // The modifiers must be exactly Control: adding Alt makes it an ordinary key again.
    EXPECT_TRUE(is_suspend_key(ctrl('z')));
    EXPECT_FALSE(is_suspend_key(ch('z')));
    EXPECT_FALSE(is_suspend_key(ch('z', Modifiers::Control | Modifiers::Alt)));
    EXPECT_FALSE(is_suspend_key(ctrl('c')));
    InputState entry = make_input_state(0);
    EXPECT_EQ(press(entry, {ch('b'), ch('z')}), (std::vector<std::string>{"BookmarkNameInput()", "BookmarkNameInput(z)"}));
}

TEST(BookmarkNameKeys, BackspaceRemovesAWholeMultibyteCharacter) {
    InputState state = make_input_state(0);
    // In UTF-8 the euro sign takes three bytes and U+1F4FB four, so removing a single byte would
    // leave a broken string. The first Backspace must take off all four bytes, the next one three.
    press(state, {ch('b'), ch('a'), ch(U'\u20ac'), ch(U'\U0001F4FB')});
    EXPECT_EQ(press(state, {key(KeyCode::Backspace)}), std::vector<std::string>{"BookmarkNameInput(a\u20ac)"});
    EXPECT_EQ(press(state, {key(KeyCode::Backspace)}), std::vector<std::string>{"BookmarkNameInput(a)"});
    // The third Backspace removes the a; the fourth has nothing left to remove and sends the empty
    // text again.
    EXPECT_EQ(press(state, {key(KeyCode::Backspace), key(KeyCode::Backspace)}),
              (std::vector<std::string>{"BookmarkNameInput()", "BookmarkNameInput()"}));
}

TEST(BookmarkNameKeys, EnterSubmitsOrCancels) {
    InputState state = make_input_state(0);
    // An empty name cannot be submitted: Enter cancels and the bookmark count stays at 0.
    EXPECT_EQ(press(state, {ch('b'), key(KeyCode::Enter)}),
              (std::vector<std::string>{"BookmarkNameInput()", "BookmarkNameCancel"}));
    EXPECT_EQ(state.bookmark_count, 0u);
    // The submit also raises the state's own count from 0 to 1, which the list's Enter key relies
    // on later.
    EXPECT_EQ(press(state, {ch('b'), ch('x'), key(KeyCode::Enter)}),
              (std::vector<std::string>{"BookmarkNameInput()", "BookmarkNameInput(x)", "BookmarkNameInput(x)",
                                        "BookmarkNameSubmit"}));
    EXPECT_EQ(state.mode, InputMode::Normal);
    EXPECT_EQ(state.bookmark_count, 1u);
    // Esc abandons the name y, so the count must not rise to 2.
    EXPECT_EQ(press(state, {ch('b'), ch('y'), key(KeyCode::Esc)}).back(), "BookmarkNameCancel");
    EXPECT_EQ(state.bookmark_count, 1u);
}

TEST(BookmarkListKeys, NavigationDeleteAndClose) {
    InputState state = make_input_state(3);
    // Twelve keys give six commands: the arrows and j/k are equivalent, and all keys after d do
    // nothing here. Ctrl+C does not quit from the list, and b and f open no entry over it.
    std::vector<std::string> sent = press(
        state, {ch('B'), key(KeyCode::Down), ch('j'), key(KeyCode::Up), ch('k'), ch('d'), ctrl('c'), ch('b'),
                ch('f'), ch('x'), ch('D'), key(KeyCode::Left)});
    EXPECT_EQ(sent, (std::vector<std::string>{"OpenBookmarks", "MoveBookmarkSelection(1)",
                                              "MoveBookmarkSelection(1)", "MoveBookmarkSelection(-1)",
                                              "MoveBookmarkSelection(-1)", "DeleteBookmark"}));
    EXPECT_EQ(state.mode, InputMode::BookmarkList);
    // In the list q means close, so no Quit may be sent.
    EXPECT_EQ(press(state, {ch('q')}), std::vector<std::string>{"CloseBookmarks"});
    EXPECT_EQ(state.mode, InputMode::Normal);
    EXPECT_EQ(press(state, {ch('B'), key(KeyCode::Esc)}),
              (std::vector<std::string>{"OpenBookmarks", "CloseBookmarks"}));
    EXPECT_EQ(state.mode, InputMode::Normal);
}

// The UI loop hides the list on SelectBookmark only when it holds a bookmark.
TEST(BookmarkListKeys, EnterLeavesTheListOnlyWhenTheUiHoldsABookmark) {
    // SelectBookmark is sent even with a count of 0, but the mode stays. Leaving it would make the
    // next keys act on the main screen while the list is still shown.
    InputState empty = make_input_state(0);
    EXPECT_EQ(press(empty, {ch('B'), key(KeyCode::Enter)}),
              (std::vector<std::string>{"OpenBookmarks", "SelectBookmark"}));
    EXPECT_EQ(empty.mode, InputMode::BookmarkList);

    InputState one = make_input_state(1);
    press(one, {ch('B'), key(KeyCode::Enter)});
    EXPECT_EQ(one.mode, InputMode::Normal);

    // Deleting the only bookmark empties the list; Enter then keeps it open.
    press(one, {ch('B'), ch('d'), ch('d'), key(KeyCode::Enter)});
    // The second d meets a count already at 0 and must leave it there. If the count dropped below
    // zero and wrapped round, Enter would close the list.
    EXPECT_EQ(one.bookmark_count, 0u);
    EXPECT_EQ(one.mode, InputMode::BookmarkList);

    // A bookmark added by name makes the next Enter close it.
    press(one, {ch('q'), ch('b'), ch('z'), key(KeyCode::Enter), ch('B'), key(KeyCode::Enter)});
    // Here q closes the list, then b, z and Enter bring the count back to 1, so Enter in the
    // reopened list returns to the main screen.
    EXPECT_EQ(one.mode, InputMode::Normal);
}

// The key overview is a dialog of its own: Esc, ? and q close it (q does not
// quit), every other key does nothing while it is open.
TEST(KeyOverviewKeys, QuestionMarkOpensAndEscQuestionMarkOrQClose) {
    // Each closing key gets its own fresh state and runs the whole cycle of opening, ignored keys
    // and closing.
    for (const KeyEvent& close : {key(KeyCode::Esc), ch('?'), ch('q')}) {
        InputState state = make_input_state(0);
        EXPECT_EQ(press(state, {ch('?')}), (std::vector<std::string>{"OpenKeyOverview"}));
        EXPECT_EQ(state.mode, InputMode::KeyOverview);
        EXPECT_EQ(press(state, {ch('m'), ctrl('c'), ch('f'), ch('B'), key(KeyCode::Enter), key(KeyCode::Left)}),
                  std::vector<std::string>{});
        EXPECT_EQ(state.mode, InputMode::KeyOverview);
        EXPECT_EQ(press(state, {close}), (std::vector<std::string>{"CloseKeyOverview"}));
        EXPECT_EQ(state.mode, InputMode::Normal);
        // The same q that may close the overview quits once it is closed, which shows that the
        // main screen's keys are back.
        EXPECT_EQ(press(state, {ch('q')}), (std::vector<std::string>{"Quit"}));
    }
    // Inside the dialogs ? is text or nothing.
    InputState list = make_input_state(1);
    EXPECT_EQ(press(list, {ch('B'), ch('?')}), (std::vector<std::string>{"OpenBookmarks"}));
    EXPECT_EQ(list.mode, InputMode::BookmarkList);
    InputState name = make_input_state(0);
    EXPECT_EQ(press(name, {ch('b'), ch('?')}), (std::vector<std::string>{"BookmarkNameInput()", "BookmarkNameInput(?)"}));
}

// at_ms counts from the start of the whole sequence, not from the previous step.
struct MouseStep {
    int at_ms;
    tui::MouseEvent mouse;
    const char* expected;  // "" for nothing
};

TEST(MouseReports, ClicksDoubleClicksAndWheelSteps) {
    using tui::MouseAction;
    using tui::MouseButton;
    const auto left = [](std::uint32_t c, std::uint32_t r) {
        return tui::MouseEvent{MouseAction::Press, MouseButton::Left, c, r, Modifiers::None};
    };
    // A double click needs the same cell and a short gap: 350 ms still pairs, 500 ms (2200 to
    // 2700) does not. A pair is used up once reported, so the press at 350 is a new first click
    // and pairs with the one at 700. Drags and the right and middle buttons send nothing.
    const std::vector<MouseStep> steps{
        {0, left(10, 5), "Click@10,5"},
        {0, {MouseAction::Release, MouseButton::Left, 10, 5, Modifiers::None}, ""},
        {300, left(10, 5), "Double@10,5"},
        {350, left(10, 5), "Click@10,5"},   // a third press starts over
        {700, left(10, 5), "Double@10,5"},  // 350 ms after the one it pairs with
        {2000, left(10, 5), "Click@10,5"},
        {2100, left(11, 5), "Click@11,5"},  // another cell
        {2200, left(11, 6), "Click@11,6"},
        {2700, left(11, 6), "Click@11,6"},  // too late for a double click
        {2800, {MouseAction::Press, MouseButton::WheelUp, 3, 4, Modifiers::None}, "Wheel1@3,4"},
        {2800, {MouseAction::Press, MouseButton::WheelDown, 0, 0, Modifiers::None}, "Wheel-1@0,0"},
        {2900, {MouseAction::Drag, MouseButton::Left, 11, 7, Modifiers::None}, ""},
        {2900, {MouseAction::Press, MouseButton::Right, 11, 6, Modifiers::None}, ""},
        {2900, {MouseAction::Press, MouseButton::Middle, 11, 6, Modifiers::None}, ""},
    };
    InputState state = make_input_state(0);
    // A fixed base makes the gaps exact. It lies an hour after the clock's zero point, so the
    // first press is not close in time to a zero time stamp.
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // All steps share one state, because the previous click is remembered there; a fresh state for
    // each step would never give a double click.
    for (const MouseStep& step : steps) {
        std::vector<std::string> got;
        for (const Command& c : handle_mouse(state, step.mouse, start + std::chrono::milliseconds(step.at_ms))) {
            got.push_back(show_mouse(c));
        }
        EXPECT_EQ(got.empty() ? "" : got.front(), step.expected) << "at " << step.at_ms << " ms";
        EXPECT_LE(got.size(), 1u);
        EXPECT_EQ(state.mode, InputMode::Normal);
    }
}

// The mouse acts on the main screen and in the bookmark list; in the entries
// and the key overview it sends nothing.
TEST(MouseReports, OnlyTheMainScreenAndTheListTakeTheMouse) {
    const tui::MouseEvent click{tui::MouseAction::Press, tui::MouseButton::Left, 1, 2, Modifiers::None};
    const tui::MouseEvent wheel{tui::MouseAction::Press, tui::MouseButton::WheelUp, 1, 2, Modifiers::None};
    const auto now = std::chrono::steady_clock::now();
    // Each case pairs the keys that lead into a mode with whether the mouse is taken there; no
    // keys means the main screen.
    const std::vector<std::pair<std::vector<KeyEvent>, bool>> cases{
        {{}, true}, {{ch('B')}, true}, {{ch('f')}, false}, {{ch('b')}, false}, {{ch('?')}, false}};
    for (const auto& [keys, takes] : cases) {
        InputState state = make_input_state(2);
        press(state, keys);
        const InputMode mode = state.mode;
        // Sizes are enough here, since what the commands contain is checked in the test above.
        EXPECT_EQ(handle_mouse(state, click, now).size(), takes ? 1u : 0u) << int(mode);
        EXPECT_EQ(handle_mouse(state, wheel, now).size(), takes ? 1u : 0u) << int(mode);
        // A click in the list must not close it from this side; the mode stays as it was.
        EXPECT_EQ(state.mode, mode);
    }
}


// The radio's settings: the input thread knows which ones take typed values
// and follows the selection, so Enter changes an on/off or a choice at once
// and opens an entry for the others; the entry ends back in the list.
TEST(RadioSettingKeys, EnterChangesOrOpensAnEntryByTheSelectedKind) {
    // The second argument holds one flag per setting, true where the value is typed. Setting 0
    // therefore changes at once and setting 1 opens an entry.
    InputState state = make_input_state(0, {false, true});
    // Up at the first setting still sends its move, but the followed selection stays at 0. Had it
    // wrapped to 1, Enter would have opened an entry.
    EXPECT_EQ(press(state, {ch('O'), key(KeyCode::Up), key(KeyCode::Enter)}),
              (std::vector<std::string>{"OpenRadioSettings", "MoveRadioSettingSelection(-1)", "ChangeRadioSetting"}));
    // The first j reaches setting 1 and the second stays there, so Enter opens the entry. Inside
    // it q is text, giving 4q, and Enter repeats the text before the submit.
    EXPECT_EQ(press(state, {ch('j'), ch('j'), key(KeyCode::Enter), ch('4'), ch('q'), key(KeyCode::Enter)}),
              (std::vector<std::string>{"MoveRadioSettingSelection(1)", "MoveRadioSettingSelection(1)",
                                        "RadioSettingInput()", "RadioSettingInput(4)", "RadioSettingInput(4q)",
                                        "RadioSettingInput(4q)", "RadioSettingSubmit"}));
    EXPECT_EQ(state.mode, InputMode::RadioSettings);
    // The selection is still 1 after the submit, and the reopened entry starts empty. Esc returns
    // to the list, k moves to setting 0, Enter changes it at once, and O closes the list it
    // opened.
    EXPECT_EQ(press(state, {key(KeyCode::Enter), key(KeyCode::Esc), ch('k'), key(KeyCode::Enter), ch('O')}),
              (std::vector<std::string>{"RadioSettingInput()", "RadioSettingCancel", "MoveRadioSettingSelection(-1)",
                                        "ChangeRadioSetting", "CloseRadioSettings"}));
    EXPECT_EQ(state.mode, InputMode::Normal);
    // A radio without settings of its own: the list shows that, Enter does nothing.
    InputState none = make_input_state(0);
    // With no settings there is nothing selected for Enter to act on, so only the open and close
    // commands appear.
    EXPECT_EQ(press(none, {ch('O'), key(KeyCode::Enter), ch('q')}),
              (std::vector<std::string>{"OpenRadioSettings", "CloseRadioSettings"}));
}

}  // namespace
}  // namespace tidelark
