/*
 * Pins down what the terminal screen shows, character by character and, where it matters, colour
 * by colour. The header and the bottom line are first checked as plain text made from an AppState
 * that each case alters. The Frame fixture then draws the whole screen into a buffer in memory,
 * whose cells are read back by column and row, so no terminal is needed. Most expected positions
 * hold for a screen of 100 x 30 cells and move if the layout does. Each test builds its own state,
 * so the order of the tests does not matter.
 */
#include "ui/screen.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tidelark {
namespace {

// The bar is three bytes in UTF-8 but one column on the screen, so the byte length of a header is
// not its width.
constexpr const char* kSep = "  \u2502  ";

// Takes values that are already formatted, so each case spells out the rounding it expects instead
// of repeating the calculation under test.
std::string head(const char* freq, const char* gain, const char* rate, const char* alpha, const char* scheme,
                 const char* device) {
    // The first piece has to be a std::string: two character pointers cannot be joined with +.
    return std::string(" tidelark") + kSep + freq + " MHz" + kSep + "Gain: " + gain + kSep + "BW: " + rate +
           " MHz" + kSep + "\u03b1:" + alpha + kSep + scheme + "  " + device;
}

AppState base_state() {
    AppState state = make_app_state(Config{}, "RTLSDR");
    return state;
}

// One header to check. The setup is a plain function pointer, so its lambdas cannot capture
// anything. The pilot level stands apart because header_text takes it as an argument and not from
// the state. The name becomes part of the test's name, so it must be unique and made of letters,
// digits and underscores.
struct HeaderCase {
    const char* name;
    void (*setup)(AppState&);
    float pilot;
    std::string expected;
};

class HeaderText : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderText, FollowsTheTemplate) {
    AppState state = base_state();
    GetParam().setup(state);
    EXPECT_EQ(header_text(state, GetParam().pilot), GetParam().expected);
}

// The header of an untouched base_state(). Cases append to it in the order of the screen: flags
// directly after the device, then the demodulator's part and the RDS name, each behind its own
// separator.
const std::string kDefault = head("100.000", "Auto", "2.40", "0.30", "Classic", "RTLSDR");

// The gain cases fix the rounding to whole decibels: halves go to the even number, so 33.5 becomes
// 34 and 32.5 becomes 32, and -0.4 keeps its sign as "-0".
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderText,
    ::testing::Values(
        HeaderCase{"Auto", [](AppState&) {}, 0.0f, kDefault},
        HeaderCase{"Gain33", [](AppState& s) { s.gain_db = 33.0; }, 0.0f,
                   head("100.000", "33 dB", "2.40", "0.30", "Classic", "RTLSDR")},
        HeaderCase{"Gain33_5", [](AppState& s) { s.gain_db = 33.5; }, 0.0f,
                   head("100.000", "34 dB", "2.40", "0.30", "Classic", "RTLSDR")},
        HeaderCase{"Gain32_5", [](AppState& s) { s.gain_db = 32.5; }, 0.0f,
                   head("100.000", "32 dB", "2.40", "0.30", "Classic", "RTLSDR")},
        HeaderCase{"GainNegativeZero", [](AppState& s) { s.gain_db = -0.4; }, 0.0f,
                   head("100.000", "-0 dB", "2.40", "0.30", "Classic", "RTLSDR")},
        HeaderCase{"SchemeAndRate",
                   [](AppState& s) {
                       // The scheme is shown by a short label, "Gray", and not by the name of its
                       // enumerator.
                       s.color_scheme = ColorScheme::Grayscale;
                       s.sample_rate_hz = 250000.0;
                       s.avg_alpha = 0.05f;
                       s.center_freq_hz = 145512500.0;
                   },
                   // 145.5125 is stored a little below the half, so it rounds down.
                   0.0f, head("145.512", "Auto", "0.25", "0.05", "Gray", "RTLSDR")},
        HeaderCase{"WbfmDefaults",
                   [](AppState& s) {
                       // A mode other than Off is what adds the second part of the header.
                       s.demod_mode = DemodMode::WBFM;
                       s.bandwidth_hz = 180000.0f;
                       s.squelch_db = -50.0f;
                       // The volume carries its sign even at zero, hence "+0".
                       s.volume_db = 0.0f;
                   },
                   0.0f, kDefault + kSep + "WBFM  BW:180k  SQL:-50  VOL:+0"},
        HeaderCase{"UsbWithOffset",
                   [](AppState& s) {
                       s.center_freq_hz = 14200000.0;
                       // With an offset the header adds the frequency being listened to, centre
                       // plus offset: 14.200 + 0.002 = 14.202 MHz. Without one the "@" part is
                       // left out.
                       s.demod_offset_hz = 2000.0;
                       s.demod_mode = DemodMode::USB;
                       s.bandwidth_hz = 3000.0f;
                       s.volume_db = -3.0f;
                   },
                   0.0f,
                   head("14.200", "Auto", "2.40", "0.30", "Classic", "RTLSDR") + kSep +
                       "USB @14.202MHz  BW:3k  SQL:-60  VOL:-3"},
        HeaderCase{"Bandwidth999",
                   [](AppState& s) {
                       s.demod_mode = DemodMode::AM;
                       // The last whole value still written in Hz; from 1000 Hz on the width is in
                       // kHz.
                       s.bandwidth_hz = 999.0f;
                   },
                   0.0f, kDefault + kSep + "AM  BW:999Hz  SQL:-60  VOL:+0"},
        HeaderCase{"Bandwidth1k",
                   [](AppState& s) {
                       s.demod_mode = DemodMode::AM;
                       s.bandwidth_hz = 1000.0f;
                   },
                   0.0f, kDefault + kSep + "AM  BW:1k  SQL:-60  VOL:+0"},
        HeaderCase{"Bandwidth12k5",
                   [](AppState& s) {
                       s.demod_mode = DemodMode::FM;
                       // Whole kilohertz only: 12.5 is shown as 12.
                       s.bandwidth_hz = 12500.0f;
                   },
                   0.0f, kDefault + kSep + "FM  BW:12k  SQL:-60  VOL:+0"},
        HeaderCase{"PilotExactlyAtThreshold",
                   [](AppState& s) {
                       // A level of exactly 0.02 is not yet stereo; the next case, just above it,
                       // shows the [ST] flag.
                       s.demod_mode = DemodMode::WBFM;
                       s.bandwidth_hz = 180000.0f;
                   },
                   0.02f, kDefault + kSep + "WBFM  BW:180k  SQL:-60  VOL:+0"},
        HeaderCase{"PilotAbove",
                   [](AppState& s) {
                       s.demod_mode = DemodMode::WBFM;
                       s.bandwidth_hz = 180000.0f;
                   },
                   0.021f, kDefault + "  [ST]" + kSep + "WBFM  BW:180k  SQL:-60  VOL:+0"},
        HeaderCase{"PilotIgnoredOutsideWbfm",
                   [](AppState& s) {
                       // A strong pilot means nothing here, since only WBFM shows the stereo flag.
                       s.demod_mode = DemodMode::FM;
                       s.bandwidth_hz = 30000.0f;
                   },
                   0.5f, kDefault + kSep + "FM  BW:30k  SQL:-60  VOL:+0"},
        HeaderCase{"AllFlagsInOrder",
                   [](AppState& s) {
                       // All flags at once, to fix their order as well as their presence.
                       s.peak_hold = s.iq_recording = s.wav_recording = true;
                       s.demod_mode = DemodMode::WBFM;
                       s.bandwidth_hz = 180000.0f;
                   },
                   0.5f, kDefault + "  [PKH]  [REC]  [WAV]  [ST]" + kSep + "WBFM  BW:180k  SQL:-60  VOL:+0"},
        HeaderCase{"OffModeEndsAfterTheFlags",
                   [](AppState& s) {
                       s.wav_recording = true;
                       // The mode stays Off, so neither the offset nor the pilot of 0.5 leaves a
                       // trace in the header.
                       s.demod_offset_hz = 5000.0;
                   },
                   0.5f, kDefault + "  [WAV]"},
        HeaderCase{"FilesOfThePerTransmissionRecording",
                   [](AppState& s) {
                       s.wav_recording = s.wav_per_transmission = true;
                       // When each transmission gets its own file, the flag carries the number of
                       // files.
                       s.wav_files = 3;
                   },
                   0.5f, kDefault + "  [WAV:3]"},
        HeaderCase{"RdsPsAfterTheDemodulatorSettings",
                   [](AppState& s) {
                       s.demod_mode = DemodMode::WBFM;
                       s.bandwidth_hz = 180000.0f;
                       s.rds_ps = "TIDELARK";
                   },
                   0.5f, kDefault + "  [ST]" + kSep + "WBFM  BW:180k  SQL:-60  VOL:+0" + kSep + "RDS TIDELARK"},
        HeaderCase{"RdsPsSanitised",
                   [](AppState& s) {
                       s.demod_mode = DemodMode::WBFM;
                       s.bandwidth_hz = 180000.0f;
                       // Received text must not be able to steer the terminal. The escape byte,
                       // the bell and the byte that is not valid UTF-8 each turn into one
                       // replacement character, while the printable "[2J" stays, harmless without
                       // its escape.
                       s.rds_ps = "A\x1b[2J\x07\xff";
                   },
                   0.0f,
                   kDefault + kSep + "WBFM  BW:180k  SQL:-60  VOL:+0" + kSep + "RDS A\uFFFD[2J\uFFFD\uFFFD"},
        HeaderCase{"RdsPsOnlyInWbfm",
                   [](AppState& s) {
                       s.demod_mode = DemodMode::FM;
                       s.bandwidth_hz = 30000.0f;
                       // A name left over from WBFM must not show up next to another mode.
                       s.rds_ps = "TIDELARK";
                   },
                   0.0f, kDefault + kSep + "FM  BW:30k  SQL:-60  VOL:+0"},
        HeaderCase{"NoRdsWhileOff", [](AppState& s) { s.rds_ps = "TIDELARK"; }, 0.0f, kDefault}),
    [](const auto& info) { return std::string(info.param.name); });

// Rows of a buffer as text (continuation cells of wide characters skipped).
std::vector<std::string> rows(const tui::Buffer& buffer) {
    std::vector<std::string> out;
    const tui::Rect area = buffer.area();
    for (std::uint32_t y = area.top(); y < area.bottom(); ++y) {
        // A symbol can be several bytes long, so positions in these strings match columns only as
        // far as the text before them is ASCII. Checks further right go to the buffer's cells
        // instead.
        std::string line;
        for (std::uint32_t x = area.left(); x < area.right(); ++x) line += buffer.cell(x, y)->symbol();
        out.push_back(line);
    }
    return out;
}

// Drawn rows are filled up with blanks to the full width; this drops them so that the text can be
// compared.
std::string rtrim(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

std::string line_text(const tui::Line& line) {
    std::string text;
    for (const tui::Span& span : line) text += span.text;
    return text;
}

TEST(BottomLine, KeyHelpAlternatesYellowKeysAndPlainLabels) {
    AppState state = base_state();
    tui::Line line = bottom_line(state);
    // Sixteen entries, each a key span followed by its label span. The loop below relies on the
    // even count when it looks at i + 1.
    ASSERT_EQ(line.size(), 32u);
    EXPECT_EQ(line_text(line),
              " \u2190/\u2192 100k  [/] 1M  {/} 10M  +/- span  g/G gain  p peak  c color  a/A avg  m demod  "
              "s/S sql  v/V vol  R iq-rec  w wav  f freq  b/B bkm  q quit ");
    for (std::size_t i = 0; i < line.size(); i += 2) {
        EXPECT_EQ(line[i].style.fg, tui::Color::Yellow);
        EXPECT_EQ(line[i + 1].style, tui::Style{});
    }
}

TEST(BottomLine, EntriesTakePrecedenceNameOverFrequency) {
    AppState state = base_state();
    state.freq_input = "";
    tui::Line line = bottom_line(state);
    // The label, the typed text with its cursor and the key hints are separate spans because each
    // has its own style.
    ASSERT_EQ(line.size(), 3u);
    EXPECT_EQ(line_text(line), " Freq (MHz): \u2588  [Enter] confirm  [Esc] cancel");
    EXPECT_EQ(line[0].style, (tui::Style{tui::Color::Black, tui::Color::Yellow, true}));
    EXPECT_EQ(line[1].style, (tui::Style{tui::Color::White, tui::Color::DarkGray, true}));
    EXPECT_EQ(line[2].style, (tui::Style{tui::Color::Gray, tui::Color::DarkGray, false}));
    // The frequency entry is still open here, so this shows that the name entry wins.
    state.bookmark_name_input = "Radio \u00e9";
    EXPECT_EQ(line_text(bottom_line(state)), " Bookmark name: Radio \u00e9\u2588  [Enter] save  [Esc] cancel");
}

TEST(BottomLine, MessageReplacesTheHelpSanitised) {
    AppState state = base_state();
    EXPECT_EQ(line_text(bottom_line(state, "Warning: \x1b[2Jgone")), " Warning: \uFFFD[2Jgone");
    // An open entry hides the message, since the user has to see what is being typed.
    state.freq_input = "1";
    EXPECT_EQ(line_text(bottom_line(state, "Warning")), " Freq (MHz): 1\u2588  [Enter] confirm  [Esc] cancel");
}

// An entry whose text would run past the right edge shows the end of the
// text, where the typing happens, behind an ellipsis, with the cursor on the
// last column; what fits is drawn as before.
TEST(BottomLine, ALongEntryShowsTheEndOfItsText) {
    // The width is in screen columns, and `frequency` picks which of the two entries receives the
    // text.
    struct Case {
        const char* name;
        bool frequency;
        std::string text;
        std::uint32_t width;
        std::string expected;
    };
    const std::string letters = "abcdefghijklmnopqrstuvwxyz0123";
    // Thirteen characters of two columns and three bytes each, so cutting by bytes or by
    // characters would give a wrong width.
    const std::string wide = "\u6771\u4eac\u6771\u4eac\u6771\u4eac\u6771\u4eac\u6771\u4eac\u6771\u4eac\u6771";
    // The name label takes 16 columns. At width 40 that leaves 24: 23 letters and the cursor fit,
    // but with 24 letters the ellipsis and the cursor leave room for the last 22. At width 41
    // there are 23 columns for wide characters, so 11 of them fit and one column stays free rather
    // than splitting a character. The frequency label takes 13 columns: width 20 leaves five
    // digits, and width 15 only one, without the ellipsis.
    const Case cases[] = {
        {"fits with its hints", false, "short", 200, " Bookmark name: short\u2588  [Enter] save  [Esc] cancel"},
        {"fits up to the last column", false, letters.substr(0, 23), 40,
         " Bookmark name: " + letters.substr(0, 23) + "\u2588  [Enter] save  [Esc] cancel"},
        {"one column too many", false, letters.substr(0, 24), 40,
         " Bookmark name: \u2026" + letters.substr(2, 22) + "\u2588"},
        {"much too long", false, letters, 40, " Bookmark name: \u2026" + letters.substr(8) + "\u2588"},
        {"wide characters stay whole", false, wide, 41,
         " Bookmark name: \u2026" + wide.substr(6) + "\u2588"},
        {"a combining mark keeps its letter", false, "abcdefghijklmnopqrstuvwxyze\u0301f", 40,
         " Bookmark name: \u2026ghijklmnopqrstuvwxyze\u0301f\u2588"},
        {"frequency", true, "1234567890", 20, " Freq (MHz): \u202667890\u2588"},
        {"no room for the ellipsis", true, "1234567890", 15, " Freq (MHz): 0\u2588"},
    };
    for (const Case& c : cases) {
        // A new state for each case, so that no entry from the case before stays open and takes
        // precedence.
        AppState state = base_state();
        (c.frequency ? state.freq_input : state.bookmark_name_input) = c.text;
        EXPECT_EQ(line_text(bottom_line(state, std::nullopt, c.width)), c.expected) << c.name;
        // The text alone does not prove that the cursor can be seen, so the line is drawn into a
        // buffer of the same width too.
        tui::Buffer buffer(tui::Rect{0, 0, static_cast<std::uint16_t>(c.width), 1});
        draw_bottom_line(state, std::nullopt, buffer.area(), buffer);
        if (c.expected.find("[Enter]") == std::string::npos) {  // the cursor is the last thing drawn
            // Counted in columns and not bytes. For the case that is one column too long this is
            // 16 + 1 + 22 = 39, the last column of 40.
            const auto cursor_at = static_cast<std::uint32_t>(tui::display_width(c.expected) - 1);
            EXPECT_LT(cursor_at, c.width) << c.name;
            EXPECT_EQ(buffer.cell(cursor_at, 0)->symbol(), "\u2588") << c.name;
        }
    }
}

// Draws complete screens from a state and a context that tests change between calls; the last
// screen stays in `buffer` for checks of symbols and styles.
class Frame : public ::testing::Test {
protected:
    Frame() {
        // The receiving ends are not kept, because these tests only draw and look at no command.
        auto radio = make_channel<Command>(0);
        auto demod = make_channel<Command>(0);
        state = make_app_state(Config{}, "RTLSDR");
        context = make_ui_context(std::move(radio.sender), std::move(demod.sender), Config{},
                                  make_shared_float(0.3f), GainRange{}, 64, [](const Config&) {});
    }
    std::vector<std::string> draw(std::uint16_t width, std::uint16_t height) {
        // A new buffer for every drawing, so nothing from an earlier screen can satisfy a check.
        buffer = tui::Buffer(tui::Rect{0, 0, width, height});
        draw_frame(state, context, 0.0f, std::nullopt, buffer.area(), buffer);
        return rows(buffer);
    }
    AppState state;
    UiContext context;
    tui::Buffer buffer;
};

TEST_F(Frame, LayoutHasHeaderChartWaterfallAndBottomLine) {
    FrameLayout layout = frame_layout(tui::Rect{0, 0, 100, 30});
    // The four areas follow one another without a gap: 1 + 12 + 16 + 1 = 30 rows, each as wide as
    // the screen.
    EXPECT_EQ(layout.header, (tui::Rect{0, 0, 100, 1}));
    EXPECT_EQ(layout.chart, (tui::Rect{0, 1, 100, 12}));
    EXPECT_EQ(layout.waterfall, (tui::Rect{0, 13, 100, 16}));
    EXPECT_EQ(layout.bottom, (tui::Rect{0, 29, 100, 1}));
}

TEST_F(Frame, HeaderAndBottomRowsReadAsText) {
    std::vector<std::string> screen = draw(100, 30);
    EXPECT_EQ(rtrim(screen[0]),
              " tidelark  \u2502  100.000 MHz  \u2502  Gain: Auto  \u2502  BW: 2.40 MHz  \u2502  \u03b1:0.30  \u2502  "
              "Classic  RTLSDR");
    // Compared without trimming, since this row is full: the help is longer than 100 columns and
    // ends in the middle of its entries.
    EXPECT_EQ(screen[29],
              " \u2190/\u2192 100k  [/] 1M  {/} 10M  +/- span  g/G gain  p peak  c color  a/A avg  m demod  "
              "s/S sql  v/V vol ");  // the key help is cut at the right edge
    // The header row keeps its style to the right edge, the bottom row its background.
    EXPECT_EQ(buffer.cell(99, 0)->style(), (tui::Style{tui::Color::Black, tui::Color::Cyan, true}));
    EXPECT_EQ(buffer.cell(99, 29)->bg, tui::Color::DarkGray);
    EXPECT_EQ(buffer.cell(3, 29)->fg, tui::Color::Yellow);
    // Waterfall rows: half blocks, black with no history.
    EXPECT_EQ(buffer.cell(50, 20)->symbol(), "\u2584");
    // The symbol fills the lower half of the cell with the foreground colour, so the background is
    // the upper half: one cell shows two steps of the waterfall.
    EXPECT_EQ(buffer.cell(50, 20)->bg, tui::Color::rgb(0, 0, 0));
}

TEST_F(Frame, ChartHasDarkGrayAxesWithFrequencyAndLevelLabels) {
    std::vector<std::string> screen = draw(100, 30);
    // Chart rows 1 … 12: y labels left, x labels on the last row.
    EXPECT_EQ(screen[1].substr(0, 3), "-20");
    // The ends of the band: 100 MHz plus and minus half of the 2.4 MHz sample rate.
    EXPECT_EQ(screen[12].substr(0, 6), "98.80 ");
    EXPECT_NE(screen[12].find("100.000"), std::string::npos);
    // Trimmed first, so that the last six characters are those of the rightmost label.
    EXPECT_EQ(rtrim(screen[12]).substr(rtrim(screen[12]).size() - 6), "101.20");
    EXPECT_EQ(buffer.cell(0, 1)->fg, tui::Color::DarkGray);
}

TEST_F(Frame, SpectrumTraceIsCyanAndChannelEdgesYellow) {
    // One value per bin, matching the 64 bins the context was made with; a flat spectrum gives a
    // trace across the full plot.
    context.spectrum.assign(64, -50.0f);
    state.demod_mode = DemodMode::AM;
    state.bandwidth_hz = 1200000.0f;  // edges at 99.4 and 100.6 MHz
    draw(100, 30);
    int cyan = 0, yellow = 0, red = 0;
    for (const tui::Cell& cell : buffer.content()) {
        // Matches the UTF-8 bytes of the Braille patterns, U+2800 to U+28FF, which the plot is
        // drawn with. Without this test the yellow keys in the bottom line would count as channel
        // edges.
        if (cell.symbol().size() == 3 && static_cast<unsigned char>(cell.symbol()[0]) == 0xE2 &&
            static_cast<unsigned char>(cell.symbol()[1]) >= 0xA0 && static_cast<unsigned char>(cell.symbol()[1]) <= 0xA3) {
            if (cell.fg == tui::Color::Cyan) ++cyan;
            if (cell.fg == tui::Color::Yellow) ++yellow;
            if (cell.fg == tui::Color::Red) ++red;
        }
    }
    EXPECT_GT(cyan, 50);
    EXPECT_GE(yellow, 2 * 10);  // two edges over the plot's ten rows
    EXPECT_EQ(red, 0);          // no offset, no tuned marker
    // Moves the channel to 100.3 MHz, away from the centre, which brings up the red marker.
    state.demod_offset_hz = 300000.0;
    draw(100, 30);
    red = 0;
    for (const tui::Cell& cell : buffer.content()) red += cell.fg == tui::Color::Red ? 1 : 0;
    // The marker runs down the plot, so it fills at least one cell in each of the ten rows.
    EXPECT_GE(red, 10);
}

TEST_F(Frame, BookmarksWindowIsCentredAndHighlightsTheSelection) {
    state.bookmarks = {{"Local FM", 99500000.0}, {"Air \x1b[31m", 118100000.0}};
    state.show_bookmarks = true;
    state.bookmark_selected = 1;
    std::vector<std::string> screen = draw(100, 30);
    // 22 % of 30 rows is 6, 55 % is 16; 22 % of 100 columns is 22, 55 % is 55.
    EXPECT_EQ(buffer.cell(22, 6)->symbol(), "\u250c");
    // The last column is 22 + 55 - 1 = 76 and the last row 6 + 16 - 1 = 21.
    EXPECT_EQ(buffer.cell(76, 21)->symbol(), "\u2518");
    EXPECT_EQ(buffer.cell(23, 6)->symbol(), " ");
    EXPECT_EQ(buffer.cell(24, 6)->symbol(), "B");
    std::string first, second;
    // Columns 23 to 75 are the inside of the window, between its two borders.
    for (std::uint32_t x = 23; x < 76; ++x) first += buffer.cell(x, 7)->symbol();
    for (std::uint32_t x = 23; x < 76; ++x) second += buffer.cell(x, 8)->symbol();
    EXPECT_EQ(rtrim(first), "  99.500 MHz  Local FM");
    // Names are cleaned like the RDS text: the escape byte is replaced and the rest stays.
    EXPECT_EQ(rtrim(second), "  118.100 MHz  Air \uFFFD[31m");
    EXPECT_EQ(buffer.cell(30, 7)->style(), (tui::Style{tui::Color::White, tui::Color::Black, false}));
    // The selected row changes both colours and turns bold; index 1 is the second row.
    EXPECT_EQ(buffer.cell(30, 8)->style(), (tui::Style{tui::Color::Black, tui::Color::Cyan, true}));
    EXPECT_EQ(buffer.cell(22, 10)->style(), (tui::Style{tui::Color::Cyan, tui::Color::Black, false}));
}

// The window (rows 7 to 20 inside its frame on a 100 x 30 screen) scrolls so
// that the selected bookmark is always shown and highlighted.
TEST_F(Frame, BookmarksWindowScrollsToTheSelection) {
    for (int i = 0; i < 30; ++i) state.bookmarks.push_back({"B" + std::to_string(i), 100000000.0 + i * 100000.0});
    state.show_bookmarks = true;
    // The bookmark that is selected and the index expected in the window's top row.
    struct Case {
        std::size_t selected;
        int first_shown;
    };
    // Fourteen rows are visible. Up to index 13 the list need not move; beyond that the selection
    // sits on the last row, so the top is the selection less 13: 14 gives 1, 20 gives 7 and 29
    // gives 16.
    for (const Case c : {Case{0, 0}, Case{13, 0}, Case{14, 1}, Case{20, 7}, Case{29, 16}}) {
        state.bookmark_selected = c.selected;
        draw(100, 30);
        for (std::uint32_t y = 7; y <= 20; ++y) {
            const int index = c.first_shown + static_cast<int>(y - 7);
            std::string row;
            for (std::uint32_t x = 23; x < 76; ++x) row += buffer.cell(x, y)->symbol();
            char expected[64];
            std::snprintf(expected, sizeof expected, "  %.3f MHz  B%d", 100.0 + index * 0.1, index);
            EXPECT_EQ(rtrim(row), expected) << "selected " << c.selected;
            // Column 30 lies inside the text of each row, and the cyan background marks the
            // selection. Checking all rows also shows that no second one is highlighted.
            const bool highlighted = buffer.cell(30, y)->bg == tui::Color::Cyan;
            EXPECT_EQ(highlighted, static_cast<std::size_t>(index) == c.selected) << "selected " << c.selected;
        }
    }
}

TEST_F(Frame, EmptyBookmarksWindowShowsTheHint) {
    state.show_bookmarks = true;
    draw(100, 30);
    std::string text;
    for (std::uint32_t x = 23; x < 76; ++x) text += buffer.cell(x, 7)->symbol();
    EXPECT_EQ(rtrim(text), "  No bookmarks yet. Press 'b' to add one.");
    // The text is indented by two blanks, so column 25 is the hint's first letter.
    EXPECT_EQ(buffer.cell(25, 7)->fg, tui::Color::DarkGray);
}

TEST_F(Frame, TinyScreensKeepEveryAreaInsideTheScreen) {
    state.show_bookmarks = true;
    // Includes sizes of zero and heights too small for all four areas, with the bookmarks window
    // open as well.
    for (std::uint16_t h : {0, 1, 2, 5, 8}) {
        for (std::uint16_t w : {0, 1, 10}) {
            const tui::Rect screen{0, 0, w, h};
            const FrameLayout layout = frame_layout(screen);
            for (tui::Rect area : {layout.header, layout.chart, layout.waterfall, layout.bottom}) {
                // Cutting an area to the screen must not make it smaller. An empty area passes,
                // which is how parts without room may vanish.
                EXPECT_EQ(area.intersection(screen).area(), area.area()) << w << "x" << h;
            }
            // Nothing is compared here; the drawing only has to cope with the size.
            draw(w, h);
        }
    }
    // At the 30-row screen's proportions the waterfall would get about three of the six rows
    // between header and bottom line. It gets five, so on low screens the chart gives way.
    EXPECT_EQ(frame_layout({0, 0, 10, 8}).waterfall.height, 5u);
}

}  // namespace
}  // namespace tidelark
