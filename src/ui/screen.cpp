/*
 * Paints one frame of the UI from AppState and UiContext, and maps a mouse position back to what
 * that frame shows. draw_frame() lays out the screen, draws header, chart, waterfall and bottom
 * line, and then the open overlays over them. mouse_target() relies on frame_layout(),
 * bookmarks_window() and spectrum_chart_axes(), which the drawing uses too, so a change of
 * geometry belongs in those functions, or clicks and picture drift apart. The state and the
 * context are only read here.
 */
#include "ui/screen.hpp"

#include <array>
#include <cmath>
#include <utility>

#include "tui/layout.hpp"
#include "tui/text.hpp"
#include "tui/widgets.hpp"
#include "ui/format.hpp"
#include "ui/radio_choices.hpp"
#include "ui/radio_settings.hpp"
#include "ui/key_overview.hpp"

namespace tidelark {
namespace {

using tui::Color;
using tui::Style;

constexpr Style kHeaderStyle{Color::Black, Color::Cyan, true};
constexpr Style kBottomStyle{Color::reset(), Color::DarkGray, false};
constexpr Style kKeyStyle{Color::Yellow, Color::reset(), false};
constexpr Style kLabelStyle{};
constexpr Style kPromptStyle{Color::Black, Color::Yellow, true};
constexpr Style kEntryStyle{Color::White, Color::DarkGray, true};
constexpr Style kHintStyle{Color::Gray, Color::DarkGray, false};
constexpr Style kWindowStyle{Color::Cyan, Color::Black, false};
constexpr Style kSelectedStyle{Color::Black, Color::Cyan, true};
constexpr Style kRowStyle{Color::White, Color::reset(), false};
constexpr Style kEmptyListStyle{Color::DarkGray, Color::reset(), false};

// The spaces are part of the texts and set the gaps between the hints. The size must match the
// number of entries: a larger one would add pairs of null pointers, which bottom_line() would pass
// on as text.
constexpr std::array<std::pair<const char*, const char*>, 16> kKeyHelp{{
    {" \u2190/\u2192", " 100k  "}, {"[/]", " 1M  "},   {"{/}", " 10M  "},   {"+/-", " span  "},
    {"g/G", " gain  "},             {"p", " peak  "},   {"c", " color  "},   {"a/A", " avg  "},
    {"m", " demod  "},              {"s/S", " sql  "},  {"v/V", " vol  "},   {"R", " iq-rec  "},
    {"w", " wav  "},                {"f", " freq  "},   {"b/B", " bkm  "},   {"q", " quit "},
}};

constexpr const char* kBookmarksTitle =
    " Bookmarks  [\u2191\u2193/jk] navigate  [Enter] tune  [d] delete  [Esc] close ";
constexpr const char* kNoBookmarks = "  No bookmarks yet. Press 'b' to add one.";
constexpr const char* kRadioSettingsTitle =
    " Radio settings  [jk] move  [Enter] change  [Esc] close ";
constexpr const char* kNoRadioSettings = "  The radio lists no settings of its own.";

// One column wide, which entry_line() counts on when it adds 1 for the cursor.
constexpr const char* kCursor = "\u2588";
constexpr const char* kCutStart = "\u2026";

// The text runs off the right edge only up to the cursor: beyond that the
// start of the text gives way (behind an ellipsis) and the key hints with it.
tui::Line entry_line(const char* prompt, const std::string& text, const char* hints, std::uint32_t width) {
    const std::size_t prompt_width = tui::display_width(prompt);
    const std::size_t fixed = prompt_width + 1;  // the cursor
    // Only the prompt, the text and the cursor have to fit; the hints may run off the edge. A
    // width of UINT32_MAX means that nothing is cut.
    if (width == UINT32_MAX || fixed + tui::display_width(text) <= width) {
        return {{prompt, kPromptStyle}, {text + kCursor, kEntryStyle}, {hints, kHintStyle}};
    }
    const std::size_t room = width > fixed ? width - fixed : 0;
    // The ellipsis costs one column of the room. The prompt " Freq (MHz): " takes 13 columns and
    // the cursor one, so a width of 20 leaves 6: the ellipsis and the last 5 columns of the text.
    // With room for less than 2 the ellipsis is left out.
    std::string shown = room >= 2 ? kCutStart + tui::tail_fitting(text, room - 1) : tui::tail_fitting(text, room);
    return {{prompt, kPromptStyle}, {shown + kCursor, kEntryStyle}};
}

// A split that does not give three parts yields an empty rectangle instead of an index out of
// range.
tui::Rect middle_of(const std::vector<tui::Rect>& parts) { return parts.size() == 3 ? parts[1] : tui::Rect{}; }

// Spreads the values evenly from `lo`, dividing by n and not by n - 1: four values over 100 to 102
// MHz land on 100, 100.5, 101 and 101.5, and `hi` itself is not reached. The caller passes the
// spectrum's size as n for the peak trace as well, so equal indexes of both traces share one
// frequency.
std::vector<tui::Point> trace_points(std::span<const float> values, std::size_t n, double lo, double hi) {
    std::vector<tui::Point> points;
    points.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double x = lo + (static_cast<double>(i) / static_cast<double>(n)) * (hi - lo);
        points.emplace_back(x, static_cast<double>(values[i]));
    }
    return points;
}

std::array<tui::Point, 2> vertical_line(double x_mhz, double low, double high) {
    return {tui::Point{x_mhz, low}, tui::Point{x_mhz, high}};
}

// From 1000 Hz up the width is rounded to whole kilohertz, so 2400 reads "2k", while 500 reads
// "500Hz".
std::string bandwidth_text(float bandwidth_hz) {
    if (bandwidth_hz >= 1000.0f) return format_number("%.0f", bandwidth_hz / 1000.0f) + "k";
    return format_number("%.0f", bandwidth_hz) + "Hz";
}

// The controls that act in the present mode.
std::string channel_controls_text(const AppState& state) {
    const ChannelControls& c = state.channel;
    std::string text;
    if (has_audio_controls(state.demod_mode)) {
        if (c.agc != AgcSpeed::Off) text += "  AGC:" + std::string(display_text(c.agc));
        if (c.notch) text += "  NOTCH:" + format_number("%.0f", c.notch_hz);
        if (c.auto_notch) text += "  ANF";
        if (c.noise_blanker) text += "  NB";
    }
    // A tone of exactly 0 stands for no tone squelch, and the tone is shown in FM only.
    if (state.demod_mode == DemodMode::FM && c.tone_squelch_hz() != 0.0f) {
        text += "  TSQL:" + format_number("%.1f", c.tone_squelch_hz());
    }
    return text;
}

std::string demod_text(const AppState& state) {
    if (state.demod_mode == DemodMode::Off) return {};
    std::string offset;
    // What is shown is the tuned frequency, not the offset: a centre of 100 MHz with an offset of
    // 25 kHz gives " @100.025MHz". At no offset the header's centre frequency already says it.
    if (state.demod_offset_hz != 0.0) {
        offset = " @" + format_number("%.3f", (state.center_freq_hz + state.demod_offset_hz) / 1000000.0) + "MHz";
    }
    return "  \u2502  " + std::string(display_text(state.demod_mode)) + offset +
           "  BW:" + bandwidth_text(state.bandwidth_hz) + "  SQL:" + format_number("%.0f", state.squelch_db) +
           "  VOL:" + format_number("%+.0f", state.volume_db) + channel_controls_text(state);
}

// The chart's axes (MHz across, dB up) without data: what decides where its plot lies.
tui::Chart spectrum_chart_axes(const AppState& state, float low_db, float high_db) {
    // The band reaches half a sample rate to each side of the centre: 100 MHz sampled at 2.4 MHz
    // runs from 98.8 to 101.2.
    const double lo = (state.center_freq_hz - state.sample_rate_hz / 2.0) / 1000000.0;
    const double hi = (state.center_freq_hz + state.sample_rate_hz / 2.0) / 1000000.0;
    const double centre = state.center_freq_hz / 1000000.0;
    const double low = low_db;
    const double high = high_db;
    const Style axis_style{Color::DarkGray, Color::reset(), false};
    tui::Chart chart;
    chart.x = {{lo, hi}, {format_number("%.2f", lo), format_number("%.3f", centre), format_number("%.2f", hi)},
               axis_style};
    chart.y = {{low, high},
               {format_number("%.0f", low), format_number("%.0f", (low + high) / 2.0), format_number("%.0f", high)},
               axis_style};
    return chart;
}

// Next to the centre, where even an 80-column header shows it.
std::string scan_text(const AppState& state) {
    if (!state.scanning) return {};
    if (!state.scan_held_hz) return "  SCAN";
    return "  SCAN:" + format_number("%.3f", *state.scan_held_hz / 1000000.0);
}

// Mouse positions are rounded to this step: 1234567 Hz becomes 1235000.
double whole_khz(double hz) { return std::round(hz / 1000.0) * 1000.0; }

}  // namespace

std::string header_text(const AppState& state, float pilot_level) {
    std::string text = " tidelark  \u2502  ";
    text += format_number("%.3f", state.center_freq_hz / 1000000.0);
    text += " MHz";
    text += scan_text(state);
    text += "  \u2502  ";
    text += gain_header(state);
    text += "  \u2502  BW: ";
    text += format_number("%.2f", state.sample_rate_hz / 1000000.0);
    text += " MHz  \u2502  \u03b1:";
    text += format_number("%.2f", state.avg_alpha);
    text += "  \u2502  ";
    text += display_text(state.color_scheme);
    text += "  ";
    text += state.device_label;
    if (!state.antenna.empty()) text += " " + tui::sanitize(state.antenna);
    if (state.peak_hold) text += "  [PKH]";
    if (state.iq_recording) text += "  [REC]";
    if (state.wav_recording) {
        // With one file per transmission the mark carries the file count, as in "[WAV:3]".
        text += state.wav_per_transmission ? "  [WAV:" + std::to_string(state.wav_files) + "]" : "  [WAV]";
    }
    if (state.iq_correction) text += "  [IQC]";
    if (state.demod_mode == DemodMode::WBFM && pilot_level > 0.02f) text += "  [ST]";
    text += demod_text(state);
    // The RDS name comes in over the air, so it goes through sanitize() before it joins the
    // header, as the antenna's name does.
    if (state.demod_mode == DemodMode::WBFM && !state.rds_ps.empty()) {
        text += "  \u2502  RDS " + tui::sanitize(state.rds_ps);
    }
    return text;
}

// The order of the tests is the order of precedence: an open text entry hides a message, and a
// message hides the key help. Only the entries make use of `width`; the message and the help are
// returned at full length.
tui::Line bottom_line(const AppState& state, std::optional<std::string_view> message, std::uint32_t width) {
    if (state.bookmark_name_input) {
        return entry_line(" Bookmark name: ", *state.bookmark_name_input, "  [Enter] save  [Esc] cancel", width);
    }
    if (state.freq_input) {
        return entry_line(" Freq (MHz): ", *state.freq_input, "  [Enter] confirm  [Esc] cancel", width);
    }
    if (state.radio_setting_input) {
        return entry_line(" New value: ", *state.radio_setting_input, "  [Enter] set  [Esc] cancel", width);
    }
    if (message) return {{" " + tui::sanitize(*message), kLabelStyle}};
    tui::Line line;
    line.reserve(2 * kKeyHelp.size());
    for (const auto& [key, label] : kKeyHelp) {
        line.push_back({key, kKeyStyle});
        line.push_back({label, kLabelStyle});
    }
    return line;
}

void draw_header(const AppState& state, float pilot_level, tui::Rect area, tui::Buffer& buffer) {
    // The whole area is styled first, so the bar keeps its colour to the right of where the text
    // ends.
    buffer.set_style(area, kHeaderStyle);
    tui::draw_line(buffer, area, {{header_text(state, pilot_level), {}}}, kHeaderStyle);
}

void draw_bottom_line(const AppState& state, std::optional<std::string_view> message, tui::Rect area,
                      tui::Buffer& buffer) {
    buffer.set_style(area, kBottomStyle);
    tui::draw_line(buffer, area, bottom_line(state, message, area.width), kBottomStyle);
}

// The middle part of a split down and then across. The bookmarks, the radio settings and
// mouse_target() all take their window from here, so changing the shares moves the three together.
tui::Rect bookmarks_window(tui::Rect screen) {
    using tui::Constraint;
    const tui::Rect band = middle_of(tui::split_vertical(
        screen, {Constraint::percentage(22), Constraint::percentage(55), Constraint::percentage(22)}));
    return middle_of(tui::split_horizontal(
        band, {Constraint::percentage(22), Constraint::percentage(55), Constraint::percentage(22)}));
}

void draw_bookmarks(const AppState& state, tui::Rect screen, tui::Buffer& buffer) {
    const tui::Rect window = bookmarks_window(screen);
    // Blank cells first, or the chart and waterfall drawn earlier would show through wherever the
    // list writes nothing.
    buffer.fill(window, tui::Cell{});
    tui::Block{kBookmarksTitle, kWindowStyle}.render(buffer, window);
    const tui::Rect inside = tui::Block::inner(window);
    if (state.bookmarks.empty()) {
        tui::draw_line(buffer, inside.row(0), {{kNoBookmarks, kEmptyListStyle}}, kWindowStyle);
        return;
    }
    tui::List list;
    list.items.reserve(state.bookmarks.size());
    for (const Bookmark& bookmark : state.bookmarks) {
        list.items.push_back({{"  " + format_number("%.3f", bookmark.freq_hz / 1000000.0) + " MHz  " + bookmark.name,
                               {}}});
    }
    // mouse_target() builds a list with this same selection to find the row under the mouse, so
    // the two must stay in step.
    list.selected = state.bookmark_selected;
    list.style = kWindowStyle.patched(kRowStyle);
    list.selected_style = kSelectedStyle;
    list.render(buffer, inside);
}

std::string_view type_text(SettingType type) {
    // There is no default case, so a compiler can warn when SettingType gains a value; the return
    // after the switch covers a value outside the enumeration.
    switch (type) {
        case SettingType::Bool: return "on/off";
        case SettingType::Int: return "whole number";
        case SettingType::Float: return "number";
        case SettingType::String: return "text";
    }
    return "text";
}

// One row: the name, the value (a choice by its name) with its units, and its kind.
std::string radio_setting_row(const DeviceSetting& setting, std::size_t name_width) {
    std::string row = "  " + tui::sanitize(setting.name);
    // The 2 taken off is the row's leading indent, which is not part of the name. With name_width
    // 10 and a name 3 columns wide the row measures 5, and 10 - 3 = 7 spaces follow. The
    // comparison comes first because the subtraction is unsigned and would wrap for a name wider
    // than the column.
    row.append(name_width > tui::display_width(row) - 2 ? name_width - (tui::display_width(row) - 2) : 0, ' ');
    row += "  " + tui::sanitize(shown_value(setting));
    if (!setting.units.empty()) row += " " + setting.units;
    // A setting with options reads as a choice whatever its type is.
    const std::string_view kind = setting.options.empty() ? type_text(setting.type) : "choice";
    return row + "  (" + std::string(kind) + ")";
}

void draw_radio_settings(const AppState& state, const UiContext& context, tui::Rect screen, tui::Buffer& buffer) {
    const tui::Rect window = bookmarks_window(screen);
    buffer.fill(window, tui::Cell{});
    tui::Block{kRadioSettingsTitle, kWindowStyle}.render(buffer, window);
    const tui::Rect inside = tui::Block::inner(window);
    const std::vector<DeviceSetting>& settings = context.radio_settings;
    if (settings.empty() || inside.height == 0) {
        tui::draw_line(buffer, inside.row(0), {{kNoRadioSettings, kEmptyListStyle}}, kWindowStyle);
        return;
    }
    std::size_t name_width = 0;
    for (const DeviceSetting& setting : settings) {
        // Measured on the sanitized name, since that is the text radio_setting_row() prints and
        // pads.
        name_width = std::max(name_width, tui::display_width(tui::sanitize(setting.name)));
    }
    tui::List list;
    for (const DeviceSetting& setting : settings) list.items.push_back({{radio_setting_row(setting, name_width), {}}});
    list.selected = state.radio_setting_selected;
    list.style = kWindowStyle.patched(kRowStyle);
    list.selected_style = kSelectedStyle;
    // The last row tells what the selected setting does.
    tui::Rect rows = inside;
    // Two rows are given up, one for the description and an empty one above it: of 10 rows the
    // list gets 8 and the description goes on row 9, counted from 0. With 2 rows or fewer the list
    // takes them all and no description is drawn.
    if (inside.height > 2) rows.height = inside.height - 2;
    list.render(buffer, rows);
    // The selection is checked against the list before it is used as an index.
    if (inside.height > 2 && state.radio_setting_selected < settings.size()) {
        const std::string& about = settings[state.radio_setting_selected].description;
        tui::draw_line(buffer, inside.row(inside.height - 1), {{"  " + tui::sanitize(about), kEmptyListStyle}},
                       kWindowStyle);
    }
}

void draw_spectrum_chart(const AppState& state, std::span<const float> spectrum, std::span<const float> peak,
                         float low_db, float high_db, tui::Rect area, tui::Buffer& buffer) {
    const double lo = (state.center_freq_hz - state.sample_rate_hz / 2.0) / 1000000.0;
    const double hi = (state.center_freq_hz + state.sample_rate_hz / 2.0) / 1000000.0;
    const double low = low_db;
    const double high = high_db;
    const std::size_t n = spectrum.size();

    const std::vector<tui::Point> spectrum_points = trace_points(spectrum, n, lo, hi);
    std::vector<tui::Point> peak_points;
    if (state.peak_hold) peak_points = trace_points(peak, n, lo, hi);

    const double tuned = state.center_freq_hz + state.demod_offset_hz;
    const double bw = state.bandwidth_hz;
    // The passband lies around the tuned frequency except in the sideband modes, where it lies to
    // one side. Tuned to 14.2 MHz with 2700 Hz, USB spans 14.2 to 14.2027 MHz and LSB 14.1973 to
    // 14.2.
    double lower_edge = tuned - bw / 2.0;
    double upper_edge = tuned + bw / 2.0;
    if (state.demod_mode == DemodMode::USB) {
        lower_edge = tuned;
        upper_edge = tuned + bw;
    } else if (state.demod_mode == DemodMode::LSB) {
        lower_edge = tuned - bw;
        upper_edge = tuned;
    }
    const auto lower_line = vertical_line(lower_edge / 1000000.0, low, high);
    const auto upper_line = vertical_line(upper_edge / 1000000.0, low, high);
    const auto tuned_line = vertical_line(tuned / 1000000.0, low, high);

    tui::Chart chart = spectrum_chart_axes(state, low_db, high_db);
    chart.datasets.push_back({spectrum_points, Color::Cyan});
    if (state.peak_hold) chart.datasets.push_back({peak_points, Color::White});
    if (state.demod_mode != DemodMode::Off) {
        chart.datasets.push_back({lower_line, Color::Yellow});
        chart.datasets.push_back({upper_line, Color::Yellow});
        // Without an offset the tuned frequency is the middle of the chart, so it gets no line of
        // its own.
        if (state.demod_offset_hz != 0.0) chart.datasets.push_back({tuned_line, Color::Red});
    }
    chart.render(buffer, area);
}

MouseTarget mouse_target(const AppState& state, const UiContext& context, tui::Rect screen, std::uint32_t column,
                         std::uint32_t row) {
    MouseTarget target;
    // While a frequency or a bookmark name is being typed, or the key overview is open, the mouse
    // points at nothing and the target stays empty.
    if (state.freq_input || state.bookmark_name_input || state.show_key_overview) return target;
    if (state.show_bookmarks) {
        const tui::Rect inside = tui::Block::inner(bookmarks_window(screen));
        if (!inside.contains(column, row)) return target;
        // The items may stay empty, as only their number and the selection are filled in for
        // first_shown(). If bookmark 5 is the first one shown, the third row inside the window is
        // bookmark 7.
        tui::List list;
        list.items.resize(state.bookmarks.size());
        list.selected = state.bookmark_selected;
        const std::size_t index = list.first_shown(inside.height) + (row - inside.top());
        // A row below the last bookmark leaves the target empty.
        if (index < state.bookmarks.size()) target.bookmark = index;
        return target;
    }
    const FrameLayout layout = frame_layout(screen);
    const double lo = state.center_freq_hz - state.sample_rate_hz / 2.0;
    const double span = state.sample_rate_hz;
    if (layout.waterfall.contains(column, row)) {
        target.over_band = true;
        // The 0.5 aims at the middle of the cell. For a band of 2 MHz starting at 99 MHz on 100
        // columns, column 0 gives 99 + 2 * 0.5 / 100 = 99.01 MHz.
        target.freq_hz = whole_khz(lo + span * ((column - layout.waterfall.left()) + 0.5) / layout.waterfall.width);
        return target;
    }
    if (!layout.chart.contains(column, row)) return target;
    // Set before the plot is looked at: over the axes and their labels the mouse is still over the
    // band, but there is no frequency to give.
    target.over_band = true;
    const tui::Chart chart = spectrum_chart_axes(state, context.waterfall.low_db, context.waterfall.high_db);
    const tui::Rect plot = chart_plot_area(chart, layout.chart);
    if (!plot.contains(column, row)) return target;
    // The chart puts a frequency on dot round((f - lo) * (dots - 1) / span); a
    // cell holds two dots across, so its middle lies half a dot past its first.
    const double dots = 2.0 * plot.width;
    const double first_dot = 2.0 * (column - plot.left());
    target.freq_hz = whole_khz(lo + span * (first_dot + 0.5) / (dots - 1.0));
    return target;
}

FrameLayout frame_layout(tui::Rect screen) {
    using tui::Constraint;
    // Header and bottom line have one row each, and the waterfall asks for at least 5. The parts
    // are taken by position, so the order of the constraints has to match the order of
    // FrameLayout's fields.
    const std::vector<tui::Rect> areas = tui::split_vertical(
        screen, {Constraint::length(1), Constraint::percentage(40), Constraint::min(5), Constraint::length(1)});
    return {areas[0], areas[1], areas[2], areas[3]};
}

void draw_frame(const AppState& state, const UiContext& context, float pilot_level,
                std::optional<std::string_view> message, tui::Rect screen, tui::Buffer& buffer) {
    const FrameLayout layout = frame_layout(screen);
    draw_header(state, pilot_level, layout.header, buffer);
    // The chart shares its dB limits with the waterfall; mouse_target() builds its axes from the
    // same two values, because their labels help decide where the plot begins.
    draw_spectrum_chart(state, context.spectrum, context.peak, context.waterfall.low_db, context.waterfall.high_db,
                        layout.chart, buffer);
    draw_waterfall(context.waterfall, layout.waterfall, buffer);
    draw_bottom_line(state, message, layout.bottom, buffer);
    // The overlays come after everything else because they overwrite the cells beneath them. When
    // several are open the later one covers the earlier, with the key overview on top.
    if (state.show_bookmarks) draw_bookmarks(state, screen, buffer);
    if (state.show_radio_settings) draw_radio_settings(state, context, screen, buffer);
    if (state.show_key_overview) {
        // The lines are cut to the space the key overview sets aside for them, and are built only
        // while it is open.
        const std::vector<std::string> scan_lines =
            scan_lock_out_lines(context.scan, kKeyOverviewScanLines, kKeyOverviewLineWidth);
        draw_key_overview(screen, buffer, scan_lines);
    }
}

}  // namespace tidelark
