/*
 * Tests how the UI turns commands into state changes, messages, saved configurations and commands
 * for the two workers. The Dispatch fixture keeps the receiving ends of both worker channels, so
 * radio() and demod() show what the radio and demodulation threads would have been sent; no thread
 * runs. Reading a queue empties it, which is why many tests call radio() or demod() just to drop
 * what earlier steps sent. RadioReports feeds in the answers a radio would give, and MouseDispatch
 * draws frames and clicks on the cells it finds there.
 */
#include "ui/dispatch.hpp"
#include "ui/rig_link.hpp"
#include "ui/screen.hpp"

#include <gtest/gtest.h>

#include "limits.hpp"
#include "tui/widgets.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tidelark {
namespace {

// Takes what is queued at this moment, oldest first, and does not wait for more.
std::vector<Command> drain(Receiver<Command>& receiver) {
    std::vector<Command> out;
    while (auto command = receiver.try_recv()) out.push_back(std::move(*command));
    return out;
}

// Expects exactly one command, of type T. On a mismatch it records a failure and returns a default
// T, so the test goes on instead of ending in the exception std::get would throw.
template <class T>
T only(const std::vector<Command>& commands) {
    EXPECT_EQ(commands.size(), 1u);
    // The size is tested first, since commands[0] on an empty vector is undefined.
    if (commands.size() != 1 || !std::holds_alternative<T>(commands[0])) {
        ADD_FAILURE() << "expected a single " << typeid(T).name();
        return T{};
    }
    return std::get<T>(commands[0]);
}

class Dispatch : public ::testing::Test {
protected:
    // The gain range 0 to 60 dB has its midpoint at 30, which the gain tests count from.
    Dispatch() { rebuild(Config{}, GainRange{0.0, 60.0}); }

    // Starts over with new channels, state and context, so commands still queued are lost, and so
    // is whatever a test set in the context by hand. The list of saved configurations is kept, so
    // tests that rebuild in a loop look at saved.back().
    void rebuild(Config config, GainRange range) {
        // The 0 does not mean a queue without room: tests send 20 commands before reading the
        // first and find all 20.
        auto radio = make_channel<Command>(0);
        auto demod = make_channel<Command>(0);
        radio_rx = std::move(radio.receiver);
        demod_rx = std::move(demod.receiver);
        alpha = make_shared_float(config.avg_alpha);
        state = make_app_state(config, "TEST");
        // The 16 is the length of the peak trace that the peak hold tests see. The save callback
        // only appends to a list, so no file is written.
        context = make_ui_context(std::move(radio.sender), std::move(demod.sender), config, alpha, range,
                                  16, [this](const Config& c) { saved.push_back(c); });
    }

    // Runs the command to its end on the calling thread, so state and queues can be checked right
    // after.
    void apply(Command command) { apply_command(state, context, std::move(command)); }
    std::vector<Command> radio() { return drain(radio_rx); }
    std::vector<Command> demod() { return drain(demod_rx); }

    Receiver<Command> radio_rx;
    Receiver<Command> demod_rx;
    // The same shared float the context was given; the averaging test reads it to see what was
    // published.
    SharedFloat alpha;
    AppState state;
    UiContext context;
    // One entry for each call of the save callback, in order.
    std::vector<Config> saved;
};

TEST(AppStateStart, TakesTheConfigurationAndTheModesBandwidth) {
    Config config;
    config.gain = 12.5;
    config.freq = 7100000.0;
    // The configuration names no bandwidth here; the 180 kHz expected below comes from the mode.
    config.demod_mode = DemodMode::WBFM;
    config.bookmarks = {{"a", 1.0}};
    AppState state = make_app_state(config, "RTLSDR");
    EXPECT_EQ(state.gain_db, 12.5);
    EXPECT_EQ(state.device_label, "RTLSDR");
    EXPECT_EQ(state.center_freq_hz, 7100000.0);
    EXPECT_EQ(state.sample_rate_hz, 2400000.0);
    EXPECT_EQ(state.bandwidth_hz, 180000.0f);
    EXPECT_EQ(state.bookmarks, config.bookmarks);
    EXPECT_TRUE(state.running);
    EXPECT_FALSE(state.show_bookmarks || state.peak_hold || state.iq_recording || state.wav_recording);
    EXPECT_FALSE(state.freq_input || state.bookmark_name_input);
    EXPECT_EQ(state.demod_offset_hz, 0.0);
}

// One press of a rate key: the rate before, the direction, and the rate expected after.
struct RateCase {
    double from;
    bool up;
    double expected;
};

class SampleRateSteps : public Dispatch, public ::testing::WithParamInterface<RateCase> {};

// The demodulation thread takes the new rate from the radio's stream, where it
// takes effect (and never takes a rate the radio refused), so only the radio
// is told.
TEST_P(SampleRateSteps, PickTheNextStepAndTellTheRadio) {
    const RateCase& c = GetParam();
    state.sample_rate_hz = c.from;
    if (c.up) {
        apply(cmd::SampleRateUp{});
    } else {
        apply(cmd::SampleRateDown{});
    }
    EXPECT_EQ(state.sample_rate_hz, c.expected);
    // Sent at the ends too: up from 3.2 MHz leaves the rate as it is and still tells the radio.
    EXPECT_EQ(only<cmd::SetSampleRate>(radio()).value, c.expected);
    EXPECT_TRUE(demod().empty());
}

// A rate between two steps goes to the neighbour in the key's direction: 2048000 goes up to
// 2400000 and down to 2000000. A rate a hair off a step counts as that step: 2400001 goes down to
// 2000000, not to 2400000. Rates beyond the ends come back to the nearest end, as 100 to 250000
// and 9000000 to 3200000.
INSTANTIATE_TEST_SUITE_P(Steps, SampleRateSteps,
                         ::testing::Values(RateCase{3200000.0, true, 3200000.0},
                                           RateCase{250000.0, false, 250000.0},
                                           RateCase{2048000.0, true, 2400000.0},
                                           RateCase{2048000.0, false, 2000000.0},
                                           RateCase{2000000.0, false, 1000000.0},
                                           RateCase{2000000.0, true, 2400000.0},
                                           RateCase{2000000.5, true, 2400000.0},
                                           RateCase{2400001.0, false, 2000000.0},
                                           RateCase{100.0, true, 250000.0},
                                           RateCase{9000000.0, false, 3200000.0}));

// A radio that offers two rates only (an Airspy): the keys go between them,
// and from a rate between them to the nearer one in the key's direction.
TEST_F(Dispatch, RateKeysStepThroughTheRadiosOwnRates) {
    // Replaces the steps the context was made with, as for a radio that reports its own.
    context.rate_steps = {2.5e6, 10e6};
    const RateCase cases[] = {{2.5e6, true, 10e6}, {10e6, true, 10e6}, {10e6, false, 2.5e6},
                              {2.5e6, false, 2.5e6}, {3.2e6, true, 10e6}, {3.2e6, false, 2.5e6}};
    for (const RateCase& c : cases) {
        state.sample_rate_hz = c.from;
        // Both arms are made a Command, because the two key types have no common type for the
        // conditional operator.
        apply(c.up ? Command(cmd::SampleRateUp{}) : Command(cmd::SampleRateDown{}));
        EXPECT_EQ(state.sample_rate_hz, c.expected) << c.from << (c.up ? " up" : " down");
    }
}

TEST_F(Dispatch, AdjustFrequencySendsThePpmCorrectedFrequency) {
    Config config;
    config.ppm = 50.0;
    rebuild(config, {0.0, 60.0});
    apply(cmd::AdjustFrequency{1000000.0});
    EXPECT_EQ(state.center_freq_hz, 101000000.0);
    // The state keeps the 101 MHz the user sees, while the radio is sent about 100994950 Hz, so
    // that a tuner running 50 ppm high ends up on 101 MHz.
    EXPECT_DOUBLE_EQ(only<cmd::SetFrequency>(radio()).value, 101000000.0 * 1e6 / (1e6 + 50.0));
    EXPECT_TRUE(demod().empty());
}

// The user tunes the antenna's frequency; the radio gets it less the converter.
TEST_F(Dispatch, AdjustFrequencySendsTheFrequencyBeforeTheConverter) {
    Config config;
    config.freq = 7000000.0;
    config.converter_hz = -125000000.0;
    config.ppm = 50.0;
    rebuild(config, {0.0, 60.0});
    apply(cmd::AdjustFrequency{100000.0});
    EXPECT_EQ(state.center_freq_hz, 7100000.0);
    // The converter comes off first, 7.1 - (-125) = 132.1 MHz, and the ppm correction is applied
    // to that result, since it is the radio's own tuning that is off.
    EXPECT_DOUBLE_EQ(only<cmd::SetFrequency>(radio()).value, 132100000.0 * 1e6 / (1e6 + 50.0));
}

// Without a gain in the state the radio is on automatic, and the first step counts from the middle
// of the range: 30 + 3 = 33 dB.
TEST_F(Dispatch, GainStartsFromTheMidpointWhenAutomaticAndIsClamped) {
    apply(cmd::AdjustGain{3.0});
    EXPECT_EQ(state.gain_db, 33.0);
    EXPECT_EQ(only<cmd::SetGain>(radio()).value, 33.0);
    // Twenty steps from 33 would reach 93; the top of the range holds them at 60.
    for (int i = 0; i < 20; ++i) apply(cmd::AdjustGain{3.0});
    EXPECT_EQ(state.gain_db, 60.0);
    radio();
    apply(cmd::AutoGain{});
    // An empty gain is how the state says automatic.
    EXPECT_FALSE(state.gain_db);
    only<cmd::AutoGain>(radio());
}

// Taken as 10 to 40 the midpoint is 25, and one step down gives 22. Ten more would end at -8 and
// stop at 10. Unswapped, the bounds would reach the clamp with low above high, which std::clamp
// does not allow.
TEST_F(Dispatch, InvertedGainRangeIsTakenWithItsEndsSwapped) {
    rebuild(Config{}, {40.0, 10.0});
    apply(cmd::AdjustGain{-3.0});
    EXPECT_EQ(state.gain_db, 22.0);
    for (int i = 0; i < 10; ++i) apply(cmd::AdjustGain{-3.0});
    EXPECT_EQ(state.gain_db, 10.0);
}

TEST_F(Dispatch, OffsetIsClampedToHalfTheRateAndKeptOnALaterRateChange) {
    // Two megahertz in all, held at half of the default 2.4 MHz rate. A step that changes nothing
    // is still sent, hence 20 commands.
    for (int i = 0; i < 20; ++i) apply(cmd::AdjustDemodOffset{100000.0});
    EXPECT_EQ(state.demod_offset_hz, 1200000.0);
    std::vector<Command> sent = demod();
    ASSERT_EQ(sent.size(), 20u);
    EXPECT_EQ(std::get<cmd::SetDemodOffset>(sent.back()).value, 1200000.0);
    // The new rate allows only 1 MHz either way, yet the offset stays at 1.2 MHz until the next
    // step. That step aims at 1.19 MHz and is then held at 1 MHz.
    apply(cmd::SampleRateDown{});
    EXPECT_EQ(state.sample_rate_hz, 2000000.0);
    EXPECT_EQ(state.demod_offset_hz, 1200000.0);
    demod();
    apply(cmd::AdjustDemodOffset{-10000.0});
    EXPECT_EQ(state.demod_offset_hz, 1000000.0);
    apply(cmd::SetDemodOffset{0.0});
    EXPECT_EQ(state.demod_offset_hz, 0.0);
}

// Half of a negative rate would put the upper bound below the lower one, so the limit is taken as
// zero.
TEST_F(Dispatch, NegativeRateHoldsTheOffsetAtZero) {
    state.sample_rate_hz = -5.0;
    apply(cmd::AdjustDemodOffset{10000.0});
    EXPECT_EQ(state.demod_offset_hz, 0.0);
}

TEST_F(Dispatch, BandwidthClampsAndCyclingResetsItWithoutSetBandwidth) {
    apply(cmd::CycleDemodMode{});  // Off → AM
    EXPECT_EQ(state.demod_mode, DemodMode::AM);
    EXPECT_EQ(state.bandwidth_hz, 10000.0f);
    // A SetBandwidth sent along with the new mode would make two commands and fail here.
    EXPECT_EQ(only<cmd::SetDemodMode>(demod()).value, DemodMode::AM);
    // 10000 less 25000 would be negative; the floor is 1 kHz.
    for (int i = 0; i < 5; ++i) apply(cmd::AdjustBandwidth{-5000.0f});
    EXPECT_EQ(state.bandwidth_hz, 1000.0f);
    EXPECT_EQ(std::get<cmd::SetBandwidth>(demod().back()).value, 1000.0f);
    // Five megahertz in all, far past the upper bound, which is the sample rate itself.
    for (int i = 0; i < 1000; ++i) apply(cmd::AdjustBandwidth{5000.0f});
    EXPECT_EQ(state.bandwidth_hz, 2400000.0f);
    demod();
    apply(cmd::CycleDemodMode{});  // AM → FM
    EXPECT_EQ(state.bandwidth_hz, 30000.0f);
    only<cmd::SetDemodMode>(demod());
}

// The two bounds cross here: 3000 + 5000 exceeds the 500 Hz rate, but the floor of 1 kHz wins over
// that upper bound.
TEST_F(Dispatch, RateBelowOneKilohertzKeepsTheBandwidthAtOneKilohertz) {
    state.sample_rate_hz = 500.0;
    state.bandwidth_hz = 3000.0f;
    apply(cmd::AdjustBandwidth{5000.0f});
    EXPECT_EQ(state.bandwidth_hz, 1000.0f);
}

TEST_F(Dispatch, CyclingModesWrapsFromLsbToOff) {
    // Both arrays are read by the same index, so widths[i] belongs to order[i]. CW is missing
    // because the cycle does not pass through it.
    const DemodMode order[] = {DemodMode::AM, DemodMode::FM, DemodMode::WBFM,
                               DemodMode::USB, DemodMode::LSB, DemodMode::Off};
    const float widths[] = {10000.0f, 30000.0f, 180000.0f, 3000.0f, 3000.0f, 0.0f};
    for (int i = 0; i < 6; ++i) {
        apply(cmd::CycleDemodMode{});
        EXPECT_EQ(state.demod_mode, order[i]);
        EXPECT_EQ(state.bandwidth_hz, widths[i]);
    }
}

// The CW key goes to CW from other modes and then switches between CW and CWR. From CWR the cycle
// key goes to Off, as it does from LSB, and then on to AM.
TEST_F(Dispatch, CwHasItsOwnKeyAndTheCycleGoesOnAtOff) {
    apply(cmd::SelectCw{});
    EXPECT_EQ(state.demod_mode, DemodMode::CW);
    EXPECT_EQ(state.bandwidth_hz, 500.0f);
    apply(cmd::SelectCw{});
    EXPECT_EQ(state.demod_mode, DemodMode::CWR);
    apply(cmd::SelectCw{});
    EXPECT_EQ(state.demod_mode, DemodMode::CW);
    // The bandwidth keys move by 50 Hz here, from 50 Hz to 3 kHz.
    apply(cmd::AdjustBandwidth{-5000.0f});
    // The key still asks for 5000 Hz; in CW that counts as one step of 50, so 500 becomes 450.
    EXPECT_EQ(state.bandwidth_hz, 450.0f);
    for (int i = 0; i < 20; ++i) apply(cmd::AdjustBandwidth{-5000.0f});
    EXPECT_EQ(state.bandwidth_hz, 50.0f);
    for (int i = 0; i < 100; ++i) apply(cmd::AdjustBandwidth{5000.0f});
    EXPECT_EQ(state.bandwidth_hz, 1300.0f);  // twice the 700 Hz pitch less 100 Hz
    // With this pitch, twice the pitch less 100 Hz is 3900, so the fixed limit of 3 kHz is now the
    // lower of the two and decides.
    state.channel.cw_pitch_hz = 2000.0f;
    for (int i = 0; i < 100; ++i) apply(cmd::AdjustBandwidth{5000.0f});
    EXPECT_EQ(state.bandwidth_hz, 3000.0f);
    apply(cmd::CycleDemodMode{});
    EXPECT_EQ(state.demod_mode, DemodMode::Off);
    demod();
    apply(cmd::CycleDemodMode{});
    EXPECT_EQ(state.demod_mode, DemodMode::AM);
    EXPECT_EQ(only<cmd::SetDemodMode>(demod()).value, DemodMode::AM);
}

// Each change sends the complete set of channel controls, so a single command is enough to tell
// what the demodulator should do, whatever came before.
TEST_F(Dispatch, ChannelControlsGoWholeToTheDemodulatorAndSayWhatTheyDo) {
    auto messages = std::make_shared<MessageLog>();
    context.messages = messages;
    // Expects exactly one command since the last read, so steps whose commands are of no interest
    // must be drained with demod() first.
    const auto sent = [&] { return only<cmd::SetChannelControls>(demod()).value; };
    apply(cmd::CycleAgc{});
    EXPECT_EQ(sent().agc, AgcSpeed::Fast);
    EXPECT_EQ(messages->latest().value_or(MessageLog::Entry{}).text, "AGC fast (AM, USB, LSB, CW)");
    // Three more steps from Fast reach Off. They queue three commands, which the next demod()
    // drops.
    for (int i = 0; i < 3; ++i) apply(cmd::CycleAgc{});
    EXPECT_EQ(state.channel.agc, AgcSpeed::Off);
    demod();
    // A notch step turns the notch on, and its frequency stays in its range.
    apply(cmd::AdjustNotch{+50.0f});
    ChannelControls now = sent();
    EXPECT_TRUE(now.notch);
    // The notch frequency starts at 1000 Hz, so the first step switches the notch on and moves it
    // at the same time.
    EXPECT_EQ(now.notch_hz, 1050.0f);
    EXPECT_EQ(messages->latest().value_or(MessageLog::Entry{}).text, "Notch at 1050 Hz (AM, USB, LSB, CW)");
    // Ten kilohertz in all from 1050 Hz, so the lower end of the range must stop it above zero.
    for (int i = 0; i < 200; ++i) apply(cmd::AdjustNotch{-50.0f});
    EXPECT_EQ(state.channel.notch_hz, notch_hz_range.low);
    demod();
    // The steps above left the notch on, so the toggle turns it off.
    apply(cmd::ToggleNotch{});
    EXPECT_FALSE(sent().notch);
    apply(cmd::ToggleAutoNotch{});
    EXPECT_TRUE(sent().auto_notch);
    apply(cmd::ToggleNoiseBlanker{});
    EXPECT_TRUE(sent().noise_blanker);
    EXPECT_EQ(messages->latest().value_or(MessageLog::Entry{}).text, "Noise blanker on (AM, USB, LSB, CW)");
    EXPECT_TRUE(radio().empty());
}

// Off sits between the last tone and the first. Up from off gives 67.0 Hz and then 69.3; two down
// lead back to off, and one more down wraps to 254.1 Hz.
TEST_F(Dispatch, ToneSquelchStepsThroughTheStandardTonesWithOffBetweenTheEnds) {
    apply(cmd::StepToneSquelch{+1});
    EXPECT_EQ(state.channel.tone_squelch_hz(), 67.0f);
    apply(cmd::StepToneSquelch{+1});
    // The tone is kept in whole tenths of a hertz, so it can be compared exactly.
    EXPECT_EQ(state.channel.ctcss_tenth_hz, 693);
    apply(cmd::StepToneSquelch{-2});
    EXPECT_FALSE(state.channel.tone_squelch);
    EXPECT_EQ(state.channel.tone_squelch_hz(), 0.0f);
    apply(cmd::StepToneSquelch{-1});
    EXPECT_EQ(state.channel.ctcss_tenth_hz, 2541);
    EXPECT_TRUE(state.channel.tone_squelch);
    apply(cmd::StepToneSquelch{+1});
    EXPECT_FALSE(state.channel.tone_squelch);
    // Off clears the flag and leaves the number alone, which is why tone_squelch_hz() and not this
    // field tells whether a tone is wanted.
    EXPECT_EQ(state.channel.ctcss_tenth_hz, 2541);  // kept for turning it on again
    const std::vector<Command> sent = demod();
    ASSERT_EQ(sent.size(), 5u);
    // The fourth command is the step down from off to the highest tone. Steps that end at off are
    // sent as well, which makes five.
    EXPECT_EQ(std::get<cmd::SetChannelControls>(sent[3]).value.tone_squelch_hz(), 254.1f);
}

TEST_F(Dispatch, IqCorrectionGoesToTheRadio) {
    apply(cmd::ToggleIqCorrection{});
    EXPECT_TRUE(state.iq_correction);
    EXPECT_TRUE(only<cmd::SetIqCorrection>(radio()).value);
    apply(cmd::ToggleIqCorrection{});
    EXPECT_FALSE(only<cmd::SetIqCorrection>(radio()).value);
    EXPECT_TRUE(demod().empty());
}

// A typed text in MHz and whether it tunes; expected_hz is not looked at when tunes is false.
struct EntryCase {
    const char* text;
    bool tunes;
    double expected_hz;
};

class FrequencyEntry : public Dispatch, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(FrequencyEntry, SubmitTunesOnlyOnAWholeDecimalNumber) {
    const EntryCase& c = GetParam();
    apply(cmd::FrequencyInput{c.text});
    EXPECT_EQ(state.freq_input, c.text);
    apply(cmd::FrequencyInputSubmit{});
    // Submitting closes the entry whether or not the text was a number.
    EXPECT_FALSE(state.freq_input);
    std::vector<Command> sent = radio();
    if (c.tunes) {
        EXPECT_EQ(state.center_freq_hz, c.expected_hz);
        // The same figure as in the state, because the default configuration has neither a ppm
        // correction nor a converter.
        EXPECT_EQ(only<cmd::SetFrequency>(sent).value, c.expected_hz);
    } else {
        // The default centre of 100 MHz, untouched.
        EXPECT_EQ(state.center_freq_hz, 100000000.0);
        EXPECT_TRUE(sent.empty());
    }
}

// Digits on one side of the point are enough, so "100." and ".5" tune. A point alone, a second
// point or an empty text does not. "100." names the frequency already tuned and is sent all the
// same.
INSTANTIATE_TEST_SUITE_P(Texts, FrequencyEntry,
                         ::testing::Values(EntryCase{"101.1", true, 101100000.0},
                                           EntryCase{"100.", true, 100000000.0},
                                           EntryCase{".5", true, 500000.0},
                                           EntryCase{"1.2.3", false, 0.0},
                                           EntryCase{".", false, 0.0},
                                           EntryCase{"", false, 0.0}));

// A frequency no radio can tune never leaves the UI: the centre stays, and
// the bottom line (standard error) says why.
struct UntunableCase {
    // GoogleTest makes it part of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    // Applied in order; the last one asks for the frequency that must be refused.
    std::vector<Command> commands;
    const char* said;
};

class Untunable : public Dispatch, public ::testing::WithParamInterface<UntunableCase> {};

TEST_P(Untunable, IsRefusedBeforeTheRadio) {
    const UntunableCase& c = GetParam();
    state.center_freq_hz = 5000000.0;
    // The cases pick these by position: selection starts at the first, and moving by 1 or 2
    // reaches the others.
    state.bookmarks = {{"below zero", -5000000.0}, {"not a number", std::nan("")}, {"endless", HUGE_VAL}};
    ::testing::internal::CaptureStderr();
    for (const Command& command : c.commands) apply(command);
    // The whole output is compared, so a second message, or one said twice, would fail too.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(c.said) + "\n");
    EXPECT_EQ(state.center_freq_hz, 5000000.0);
    EXPECT_TRUE(radio().empty());
    // The count of frequency commands awaiting an answer must not rise for one that was never
    // sent; no report would ever bring it down again.
    EXPECT_EQ(context.radio_pending.frequency, 0u);
}

// The typed case is 1e305 MHz: the number itself still fits in a double, but in hertz it is 1e311
// and overflows to infinity. The check must therefore come after the conversion.
INSTANTIATE_TEST_SUITE_P(
    Frequencies, Untunable,
    ::testing::Values(
        UntunableCase{"StepBelowZero", {cmd::AdjustFrequency{-10000000.0}}, "Frequency -5.000 MHz refused: below 0 Hz"},
        UntunableCase{"TypedAbsurdlyLarge",
                      {cmd::FrequencyInput{"1" + std::string(305, '0')}, cmd::FrequencyInputSubmit{}},
                      "Frequency refused: not a finite number"},
        UntunableCase{"BookmarkBelowZero",
                      {cmd::OpenBookmarks{}, cmd::SelectBookmark{}},
                      "Frequency -5.000 MHz refused: below 0 Hz"},
        UntunableCase{"BookmarkNotANumber",
                      {cmd::OpenBookmarks{}, cmd::MoveBookmarkSelection{1}, cmd::SelectBookmark{}},
                      "Frequency refused: not a finite number"},
        UntunableCase{"BookmarkInfinite",
                      {cmd::OpenBookmarks{}, cmd::MoveBookmarkSelection{2}, cmd::SelectBookmark{}},
                      "Frequency refused: not a finite number"}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit is below zero, so zero itself passes.
TEST_F(Dispatch, TuningToZeroHertzIsAllowed) {
    state.center_freq_hz = 5000000.0;
    apply(cmd::AdjustFrequency{-5000000.0});
    EXPECT_EQ(state.center_freq_hz, 0.0);
    EXPECT_EQ(only<cmd::SetFrequency>(radio()).value, 0.0);
}

// With no entry open there is no text to read: nothing is tuned, added or saved.
TEST_F(Dispatch, SubmitWithoutAnOpenEntryDoesNothing) {
    apply(cmd::FrequencyInputSubmit{});
    apply(cmd::BookmarkNameSubmit{});
    EXPECT_TRUE(radio().empty());
    EXPECT_TRUE(state.bookmarks.empty());
    EXPECT_TRUE(saved.empty());
}

// The two entries are separate fields, and each cancel closes its own without tuning to the 12
// already typed.
TEST_F(Dispatch, CancelClosesTheEntries) {
    apply(cmd::FrequencyInput{"12"});
    apply(cmd::BookmarkNameInput{"x"});
    apply(cmd::FrequencyInputCancel{});
    apply(cmd::BookmarkNameCancel{});
    EXPECT_FALSE(state.freq_input || state.bookmark_name_input);
    EXPECT_TRUE(radio().empty());
}

// The bookmark takes the name typed and the centre at the moment of submitting, and the
// configuration is saved at once, without waiting for the program to end.
TEST_F(Dispatch, BookmarkNameSubmitAddsAtTheCentreAndSaves) {
    state.center_freq_hz = 145500000.0;
    apply(cmd::BookmarkNameInput{"2m calling"});
    apply(cmd::BookmarkNameSubmit{});
    ASSERT_EQ(state.bookmarks.size(), 1u);
    EXPECT_EQ(state.bookmarks[0], (Bookmark{"2m calling", 145500000.0}));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].bookmarks, state.bookmarks);
    EXPECT_FALSE(state.bookmark_name_input);
}

class Bookmarks : public Dispatch {
protected:
    // The bookmarks are put in place before the list is opened, and opening it sets the selection
    // to the first.
    Bookmarks() {
        state.bookmarks = {{"one", 1e6}, {"two", 2e6}, {"three", 3e6}};
        apply(cmd::OpenBookmarks{});
    }
};

TEST_F(Bookmarks, SelectionWrapsAtBothEnds) {
    EXPECT_TRUE(state.show_bookmarks);
    // One up from the first of three wraps to index 2. The index is unsigned, so a plain
    // subtraction would run to a huge number.
    apply(cmd::MoveBookmarkSelection{-1});
    EXPECT_EQ(state.bookmark_selected, 2u);
    apply(cmd::MoveBookmarkSelection{+1});
    EXPECT_EQ(state.bookmark_selected, 0u);
    apply(cmd::MoveBookmarkSelection{+1});
    // Opening again returns from index 1 to the first bookmark; the selection is not remembered.
    apply(cmd::OpenBookmarks{});
    EXPECT_EQ(state.bookmark_selected, 0u);
}

TEST_F(Bookmarks, SelectingAnUntunableOneHidesTheListWithoutTuning) {
    state.bookmarks[1].freq_hz = -1.0;
    apply(cmd::MoveBookmarkSelection{1});
    ::testing::internal::CaptureStderr();
    // The refusal is written to standard error; it is captured here only to keep it out of the
    // test output.
    apply(cmd::SelectBookmark{});
    ::testing::internal::GetCapturedStderr();
    // The list closes even though the tuning was refused.
    EXPECT_FALSE(state.show_bookmarks);
    EXPECT_EQ(state.center_freq_hz, 100000000.0);
    EXPECT_TRUE(radio().empty());
    EXPECT_EQ(state.bookmarks.size(), 3u) << "the bookmark stays, to be deleted or kept";
}

// The default configuration corrects nothing, so the radio gets the bookmark's frequency
// unchanged.
TEST_F(Bookmarks, SelectTunesAndHides) {
    apply(cmd::MoveBookmarkSelection{1});
    apply(cmd::SelectBookmark{});
    EXPECT_FALSE(state.show_bookmarks);
    EXPECT_EQ(state.center_freq_hz, 2e6);
    EXPECT_EQ(only<cmd::SetFrequency>(radio()).value, 2e6);
}

// A bookmark with a mode and a bandwidth sets both after its frequency (the
// mode first, since a new mode starts at its default bandwidth); one whose
// frequency is refused changes nothing.
TEST_F(Bookmarks, ModeAndBandwidthComeWithTheFrequency) {
    state.bookmarks[1].mode = DemodMode::USB;
    state.bookmarks[1].bandwidth_hz = 2400.0f;
    // Used in the second half: were the refused bookmark to change anything, the mode would become
    // AM.
    state.bookmarks[2].mode = DemodMode::AM;
    apply(cmd::MoveBookmarkSelection{1});
    apply(cmd::SelectBookmark{});
    EXPECT_EQ(state.center_freq_hz, 2e6);
    EXPECT_EQ(state.demod_mode, DemodMode::USB);
    // USB alone would give 3000 Hz, so 2400 shows that the bookmark's bandwidth came after the
    // mode and was not overwritten.
    EXPECT_EQ(state.bandwidth_hz, 2400.0f);
    auto sent = demod();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(std::get<cmd::SetDemodMode>(sent[0]).value, DemodMode::USB);
    EXPECT_EQ(std::get<cmd::SetBandwidth>(sent[1]).value, 2400.0f);

    state.bookmarks[2].freq_hz = -1.0;
    apply(cmd::OpenBookmarks{});
    // Opening the list put the selection back to 0, so a move of 2 lands on the bookmark spoilt
    // above.
    apply(cmd::MoveBookmarkSelection{2});
    ASSERT_EQ(state.bookmark_selected, 2u);
    ::testing::internal::CaptureStderr();
    apply(cmd::SelectBookmark{});
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(state.demod_mode, DemodMode::USB);
    EXPECT_TRUE(demod().empty());
}

// Moving up from the first wraps to index 2. With two bookmarks left, that index would point past
// the end, so it is drawn back to 1.
TEST_F(Bookmarks, DeletingTheSelectedLastSelectsTheNewLast) {
    apply(cmd::MoveBookmarkSelection{-1});
    apply(cmd::DeleteBookmark{});
    EXPECT_EQ(state.bookmarks.size(), 2u);
    EXPECT_EQ(state.bookmark_selected, 1u);
    EXPECT_TRUE(state.show_bookmarks);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].bookmarks, state.bookmarks);
}

TEST_F(Bookmarks, DeletingInTheMiddleKeepsTheIndex) {
    apply(cmd::MoveBookmarkSelection{1});
    apply(cmd::DeleteBookmark{});
    EXPECT_EQ(state.bookmarks, (std::vector<Bookmark>{{"one", 1e6}, {"three", 3e6}}));
    // The index stays while the entries move up, so the selection is now on "three".
    EXPECT_EQ(state.bookmark_selected, 1u);
}

// Once the list is empty, delete, move and select must return early: there is no element to reach
// and no count to wrap by. None of them saves, tunes or closes the list.
TEST_F(Dispatch, DeletingTheOnlyBookmarkLeavesSelectionZeroAndEmptyListIgnoresKeys) {
    state.bookmarks = {{"only", 1e6}};
    apply(cmd::OpenBookmarks{});
    apply(cmd::DeleteBookmark{});
    EXPECT_TRUE(state.bookmarks.empty());
    EXPECT_EQ(state.bookmark_selected, 0u);
    EXPECT_EQ(saved.size(), 1u);
    apply(cmd::DeleteBookmark{});
    apply(cmd::MoveBookmarkSelection{1});
    apply(cmd::SelectBookmark{});
    EXPECT_EQ(saved.size(), 1u);
    EXPECT_EQ(state.bookmark_selected, 0u);
    EXPECT_TRUE(state.show_bookmarks);
    EXPECT_TRUE(radio().empty());
}

TEST_F(Dispatch, PeakHoldTogglingAndResetClearTheTrace) {
    apply(cmd::TogglePeakHold{});
    EXPECT_TRUE(state.peak_hold);
    // The second frame is lower, so the peak keeps -40 while the spectrum follows to -70.
    take_spectrum(state, context, SpectrumFrame(16, -40.0f));
    take_spectrum(state, context, SpectrumFrame(16, -70.0f));
    EXPECT_EQ(context.peak, std::vector<float>(16, -40.0f));
    EXPECT_EQ(context.spectrum, std::vector<float>(16, -70.0f));
    apply(cmd::TogglePeakHold{});
    EXPECT_FALSE(state.peak_hold);
    EXPECT_EQ(context.peak, std::vector<float>(16, -40.0f));  // kept while off
    take_spectrum(state, context, SpectrumFrame(16, -10.0f));
    EXPECT_EQ(context.peak, std::vector<float>(16, -40.0f));  // not updated while off
    apply(cmd::ResetPeakHold{});
    // A reset fills the trace with -100 dB, the floor from which any louder value counts as a
    // peak.
    EXPECT_EQ(context.peak, std::vector<float>(16, -100.0f));
    context.peak.assign(16, -50.0f);
    // Switching peak hold on clears the trace as well, so an old one, here the -50 written by
    // hand, does not come back.
    apply(cmd::TogglePeakHold{});
    EXPECT_EQ(context.peak, std::vector<float>(16, -100.0f));
    // One row for each of the three frames, whether peak hold was on or off.
    EXPECT_EQ(context.waterfall.rows.size(), 3u);
}

TEST_F(Dispatch, PeakHoldTakesOnlyGreaterValuesOverTheCommonLength) {
    apply(cmd::TogglePeakHold{});
    // Four values longer than the trace: the extra ones must be ignored and not written past its
    // end.
    SpectrumFrame frame(20, -30.0f);
    // A comparison with NaN is false, so this value does not replace the -100 already there.
    frame[0] = NAN;
    take_spectrum(state, context, frame);
    EXPECT_EQ(context.peak.size(), 16u);
    EXPECT_EQ(context.peak[0], -100.0f);
    EXPECT_EQ(context.peak[15], -30.0f);
}

TEST_F(Dispatch, ColourSchemeCyclesInStateAndWaterfall) {
    const ColorScheme order[] = {ColorScheme::Grayscale, ColorScheme::Heat, ColorScheme::Classic};
    for (ColorScheme expected : order) {
        apply(cmd::CycleColorScheme{});
        EXPECT_EQ(state.color_scheme, expected);
        // The waterfall has a colour scheme of its own, which must change together with the one in
        // the state.
        EXPECT_EQ(context.waterfall.color_scheme, expected);
    }
}

TEST_F(Dispatch, AveragingIsClampedInFloatAndPublished) {
    apply(cmd::AdjustAvgAlpha{0.05f});
    // The sum is written in float, as the state computes it. A sum made in double could round
    // differently and fail this exact comparison.
    EXPECT_EQ(state.avg_alpha, 0.3f + 0.05f);
    EXPECT_EQ(alpha->load(), 0.3f + 0.05f);
    // Thirty steps of 0.05 make 1.5, more than the whole range from 0.05 to 1.0, so either end is
    // reached from anywhere.
    for (int i = 0; i < 30; ++i) apply(cmd::AdjustAvgAlpha{-0.05f});
    EXPECT_EQ(state.avg_alpha, 0.05f);
    for (int i = 0; i < 30; ++i) apply(cmd::AdjustAvgAlpha{0.05f});
    EXPECT_EQ(alpha->load(), 1.0f);
}

TEST_F(Dispatch, SquelchAndVolumeAreClamped) {
    // The squelch starts at -60 dB and runs from -80 to 0, so 100 steps of 1 dB reach the end in
    // both directions.
    for (int i = 0; i < 100; ++i) apply(cmd::AdjustSquelch{1.0f});
    EXPECT_EQ(state.squelch_db, 0.0f);
    for (int i = 0; i < 100; ++i) apply(cmd::AdjustSquelch{-1.0f});
    EXPECT_EQ(state.squelch_db, -80.0f);
    EXPECT_EQ(std::get<cmd::SetSquelch>(demod().back()).value, -80.0f);
    for (int i = 0; i < 20; ++i) apply(cmd::AdjustVolume{3.0f});
    EXPECT_EQ(state.volume_db, 20.0f);
    // Ninety decibels down from 20, past the lower end at -40.
    for (int i = 0; i < 30; ++i) apply(cmd::AdjustVolume{-3.0f});
    EXPECT_EQ(state.volume_db, -40.0f);
    EXPECT_EQ(std::get<cmd::SetVolume>(demod().back()).value, -40.0f);
}

// A NaN in the setting or in the step never survives the clamp, so the next
// key always acts and the file is always written.
TEST_F(Dispatch, NotANumberNeverPassesTheClamps) {
    // std::clamp gives a NaN back unchanged, since neither of its comparisons is true. The setting
    // would then stay a NaN through all later steps.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        // A pointer to the member, so that one loop can read and spoil any of the three settings.
        float AppState::*setting;
        Command (*step)(float);
        FloatRange range;
    };
    const Case cases[] = {
        {"averaging", &AppState::avg_alpha, [](float v) -> Command { return cmd::AdjustAvgAlpha{v}; }, {0.05f, 1.0f}},
        {"squelch", &AppState::squelch_db, [](float v) -> Command { return cmd::AdjustSquelch{v}; }, {-80.0f, 0.0f}},
        {"volume", &AppState::volume_db, [](float v) -> Command { return cmd::AdjustVolume{v}; }, {-40.0f, 20.0f}},
    };
    for (const Case& c : cases) {
        // First a NaN already in the setting with an ordinary step of 1, then an ordinary setting
        // with a NaN as the step.
        for (const bool in_the_setting : {true, false}) {
            rebuild(Config{}, GainRange{0.0, 60.0});
            if (in_the_setting) state.*c.setting = nan;
            apply(c.step(in_the_setting ? 1.0f : nan));
            const float now = state.*c.setting;
            // A NaN fails both comparisons, so this also catches one that got through.
            EXPECT_TRUE(now >= c.range.low && now <= c.range.high) << c.name << ": " << now;
            save_config(context.config, state, context.save);
            // The saved text must be accepted again by the parser that will read it at the next
            // start.
            EXPECT_TRUE(parse_config(serialize_config(saved.back())).ok()) << c.name;
        }
    }
}

// Whatever the keys reach, at every step from one end to the other and back,
// is saved as a file that loads back the same.
TEST_F(Dispatch, EverySettingTheKeysReachLoadsBackFromTheSavedFile) {
    // For the ranges, the two halves undo each other. In the last two pairs they are toggles or
    // cycles of different settings, so the passes mix their states.
    const std::pair<Command, Command> keys[] = {
        {cmd::AdjustAvgAlpha{-0.05f}, cmd::AdjustAvgAlpha{0.05f}},
        {cmd::AdjustSquelch{-1.0f}, cmd::AdjustSquelch{1.0f}},
        {cmd::AdjustVolume{-3.0f}, cmd::AdjustVolume{3.0f}},
        {cmd::AdjustNotch{-50.0f}, cmd::AdjustNotch{50.0f}},
        {cmd::StepToneSquelch{-1}, cmd::StepToneSquelch{1}},
        {cmd::CycleAgc{}, cmd::ToggleAutoNotch{}},
        {cmd::ToggleNoiseBlanker{}, cmd::ToggleIqCorrection{}},
    };
    for (const auto& [down, up] : keys) {
        rebuild(Config{}, GainRange{0.0, 60.0});
        for (const Command& step : {down, up, down}) {
            // A hundred steps go from end to end of averaging, squelch and volume, the longest of
            // these being the squelch with 80.
            for (int i = 0; i < 100; ++i) {
                apply(step);
                save_config(context.config, state, context.save);
                const auto back = parse_config(serialize_config(saved.back()));
                ASSERT_TRUE(back.ok()) << command_name(step) << " step " << i << ": " << back.error();
                // The whole configuration is compared exactly. Repeated float steps of 0.05 give
                // values without a short decimal form, so text with too few digits would fail
                // here.
                EXPECT_EQ(*back, saved.back()) << command_name(step) << " step " << i;
            }
        }
    }
}

TEST_F(Dispatch, RecordingsToggleWithTheCentreFrequency) {
    apply(cmd::ToggleIqRecording{});
    apply(cmd::ToggleWavRecording{});
    apply(cmd::ToggleIqRecording{});
    apply(cmd::ToggleWavRecording{});
    std::vector<Command> sent = demod();
    ASSERT_EQ(sent.size(), 4u);
    // A start carries the centre frequency at that moment; a stop carries nothing.
    EXPECT_EQ(std::get<cmd::StartIqRecording>(sent[0]).value, 100000000.0);
    EXPECT_EQ(std::get<cmd::StartWavRecording>(sent[1]).value, 100000000.0);
    EXPECT_TRUE(std::holds_alternative<cmd::StopIqRecording>(sent[2]));
    EXPECT_TRUE(std::holds_alternative<cmd::StopWavRecording>(sent[3]));
    EXPECT_FALSE(state.iq_recording || state.wav_recording);
}

// [REC] and [WAV] show what was asked for while the command is on its way,
// and what the demodulation thread reports once it has handled every command:
// a start that failed or a recording a full disk ended turns the indicator
// off, and the next key press starts a recording again.
TEST_F(Dispatch, RecordingIndicatorsFollowTheRecordersReport) {
    // Stands for the report the demodulation thread publishes; the test writes it in that thread's
    // place.
    context.recording = std::make_shared<RecordingStatus>();
    // The references point into the state and the shared report, so the fixture must not be
    // rebuilt while these are in use.
    struct Recorder {
        const char* name;
        Command toggle;
        RecorderStatus& status;
        bool& shown;
        std::size_t start_tag;  // variant index of its start command
    };
    const Recorder recorders[] = {
        {"IQ", cmd::ToggleIqRecording{}, context.recording->iq, state.iq_recording,
         Command(cmd::StartIqRecording{}).index()},
        {"WAV", cmd::ToggleWavRecording{}, context.recording->wav, state.wav_recording,
         Command(cmd::StartWavRecording{}).index()},
    };
    struct Step {
        const char* what;
        bool press;
        std::uint32_t handled;  // the thread's report after the step
        bool open;
        bool shown;                  // the indicator then
        std::optional<bool> starts;  // a press sent a start (true) or a stop (false)
    };
    // The indicator follows "open" only when "handled" has caught up with the commands sent. In
    // the third step two were sent and one handled, so the closed report is old and the indicator
    // stays on. In the eighth, the fourth command is a stop not yet handled, so it stays off
    // although the report still says open.
    const Step steps[] = {
        {"pressed, not yet handled", true, 0, false, true, true},
        {"the start failed", false, 1, false, false, {}},
        {"pressed again: a start", true, 1, false, true, true},
        {"recording", false, 2, true, true, {}},
        {"a full disk ended it", false, 2, false, false, {}},
        {"pressed again: a start", true, 2, false, true, true},
        {"recording again", false, 3, true, true, {}},
        {"pressed: a stop on its way", true, 3, true, false, false},
        {"stopped", false, 4, false, false, {}},
    };
    for (const Recorder& recorder : recorders) {
        // The second recorder begins again with a handled count of 0, which works because each
        // recorder counts its own commands.
        for (const Step& step : steps) {
            if (step.press) apply(recorder.toggle);
            // Press first, report second, follow last: follow_recorders must see both the new
            // command and the report when it decides.
            recorder.status.publish(step.handled, step.open);
            follow_recorders(state, context);
            EXPECT_EQ(recorder.shown, step.shown) << recorder.name << ": " << step.what;
            const std::vector<Command> sent = demod();
            // This asks whether a command was expected at all; the value inside then says whether
            // it was a start.
            if (step.starts) {
                ASSERT_EQ(sent.size(), 1u) << recorder.name << ": " << step.what;
                EXPECT_EQ(sent[0].index() == recorder.start_tag, *step.starts) << recorder.name << ": " << step.what;
            } else {
                EXPECT_TRUE(sent.empty()) << recorder.name << ": " << step.what;
            }
        }
    }
}

TEST_F(Dispatch, NoRecordingIsShownWhenTheDemodulationThreadHasGone) {
    // The old receiver is destroyed by the assignment, as when the thread ends, so the start
    // commands have nowhere to go and the indicators must not come on.
    demod_rx = Receiver<Command>{};
    apply(cmd::ToggleIqRecording{});
    apply(cmd::ToggleWavRecording{});
    EXPECT_FALSE(state.iq_recording || state.wav_recording);
}

TEST_F(Dispatch, QuitTellsBothWorkersAndTheRestOfTheBatchStillApplies) {
    apply(cmd::Quit{});
    // Keys read together with the quit key still count, so the volume change reaches the
    // demodulator behind the Quit.
    apply(cmd::AdjustVolume{-3.0f});
    EXPECT_FALSE(state.running);
    only<cmd::Quit>(radio());
    std::vector<Command> sent = demod();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<cmd::Quit>(sent[0]));
    EXPECT_EQ(std::get<cmd::SetVolume>(sent[1]).value, -3.0f);
}

// RDS from the demodulation thread: the PS for the header until it is
// forgotten, each new radiotext once on the bottom line; nothing goes to the
// workers or the configuration.
TEST_F(Dispatch, RdsUpdatesSetThePsAndPostTheRadiotext) {
    context.messages = std::make_shared<MessageLog>();
    state.demod_mode = DemodMode::WBFM;
    // The two fields are the PS and the radiotext. An empty optional means no news, so the PS
    // survives the update below that carries only a radiotext.
    apply_rds_update(state, context, RdsUpdate{std::string("TIDELARK"), std::nullopt});
    EXPECT_EQ(state.rds_ps, "TIDELARK");
    EXPECT_FALSE(context.messages->latest());
    apply_rds_update(state, context, RdsUpdate{std::nullopt, std::string("Tide tables at six")});
    EXPECT_EQ(state.rds_ps, "TIDELARK");
    ASSERT_TRUE(context.messages->latest());
    EXPECT_EQ(context.messages->latest()->text, "Radiotext: Tide tables at six");
    EXPECT_NE(header_text(state, 0.0f).find("RDS TIDELARK"), std::string::npos);
    // An empty string, unlike an empty optional, tells the UI to forget the PS, and the header
    // drops it.
    apply_rds_update(state, context, RdsUpdate{std::string(), std::nullopt});
    EXPECT_TRUE(state.rds_ps.empty());
    EXPECT_EQ(header_text(state, 0.0f).find("RDS"), std::string::npos);
    EXPECT_TRUE(radio().empty());
    EXPECT_TRUE(demod().empty());
    EXPECT_TRUE(saved.empty());
}

TEST_F(Dispatch, DisplayPaceToggleSaysSoAndLeavesTheConfigurationAlone) {
    context.messages = std::make_shared<MessageLog>();
    // Zero means unpaced, and is the default.
    EXPECT_EQ(context.pace.fps, 0u);
    apply(cmd::ToggleDisplayPace{});
    // With no rate configured, the toggle picks 20.
    EXPECT_EQ(context.pace.fps, 20u);
    ASSERT_TRUE(context.messages->latest());
    EXPECT_EQ(context.messages->latest()->text, "Display paced: at most 20 redraws per second");
    // Paced, frames are gathered for the next redraw instead of becoming rows.
    take_spectrum(state, context, SpectrumFrame(16, -40.0f));
    EXPECT_TRUE(context.waterfall.rows.empty());
    // The spectrum line is updated at once even when paced; only the waterfall rows wait.
    EXPECT_EQ(context.spectrum, std::vector<float>(16, -40.0f));
    apply(cmd::ToggleDisplayPace{});
    EXPECT_EQ(context.pace.fps, 0u);
    EXPECT_EQ(context.messages->latest()->text, "Display unpaced: every frame drawn");
    EXPECT_EQ(context.waterfall.rows.size(), 1u);  // what was gathered is kept
    EXPECT_TRUE(radio().empty());
    EXPECT_TRUE(demod().empty());
    save_config(context.config, state, context.save);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].fps, 0u);

    Config config;
    // With a rate configured, the toggle goes between 0 and that rate, so two presses return to 5
    // and not to 20.
    config.fps = 5;
    rebuild(config, {0.0, 60.0});
    EXPECT_EQ(context.pace.fps, 5u);
    apply(cmd::ToggleDisplayPace{});  // no message log: nothing to say it on, still toggles
    apply(cmd::ToggleDisplayPace{});
    EXPECT_EQ(context.pace.fps, 5u);
}

// Commands for the UI and for the workers share one type, so a worker command can be handed to
// apply_command. It is neither passed on nor allowed to change the state.
TEST_F(Dispatch, WorkerCommandsAreDropped) {
    apply(cmd::SetFrequency{5.0});
    apply(cmd::SetSquelch{-1.0f});
    apply(cmd::StartIqRecording{1.0});
    EXPECT_TRUE(radio().empty());
    EXPECT_TRUE(demod().empty());
    EXPECT_EQ(state.center_freq_hz, 100000000.0);
}

TEST_F(Dispatch, SendsToEndedWorkersAreIgnored) {
    // With both receivers gone each send fails. The state must still change, and above all Quit
    // must still clear the running flag.
    radio_rx.release();
    demod_rx.release();
    apply(cmd::AdjustFrequency{1000.0});
    apply(cmd::Quit{});
    EXPECT_EQ(state.center_freq_hz, 100001000.0);
    EXPECT_FALSE(state.running);
}

TEST_F(Dispatch, SavedConfigurationHoldsTheShownCentreAndKeepsTheRest) {
    Config config;
    // The keys below do not touch these settings; they must come through the save as they were.
    config.ppm = 12.0;
    config.device = "driver=test";
    config.fft_size = 16;
    config.audio_buf_ms = 250;
    rebuild(config, {0.0, 50.0});
    apply(cmd::AdjustFrequency{1000000.0});
    apply(cmd::AdjustDemodOffset{10000.0});
    // Automatic before, so this counts from the middle of 0 to 50: 25 + 3 = 28 dB.
    apply(cmd::AdjustGain{3.0});
    apply(cmd::CycleDemodMode{});
    apply(cmd::AdjustSquelch{-1.0f});
    apply(cmd::AdjustVolume{3.0f});
    apply(cmd::SampleRateDown{});
    save_config(context.config, state, context.save);
    ASSERT_EQ(saved.size(), 1u);
    const Config& written = saved[0];
    // The frequency shown, without the 12 ppm correction; saving the corrected one would apply the
    // correction again at the next start.
    EXPECT_EQ(written.freq, 101000000.0);
    EXPECT_EQ(written.sample_rate, 2000000.0);
    EXPECT_EQ(written.gain, 28.0);
    EXPECT_EQ(written.demod_mode, DemodMode::AM);
    EXPECT_EQ(written.squelch_db, -61.0f);
    EXPECT_EQ(written.volume_db, 3.0f);
    EXPECT_EQ(written.ppm, 12.0);
    EXPECT_EQ(written.device, "driver=test");
    EXPECT_EQ(written.fft_size, 16u);
    EXPECT_EQ(written.audio_buf_ms, 250u);
}

}  // namespace
}  // namespace tidelark

namespace tidelark {
namespace {

// ---- Reports from the streaming thread ---------------------------------------

class RadioReports : public Dispatch {
protected:
    // Applies the event and returns what the UI said about it.
    std::string take(const RadioEvent& event) {
        ::testing::internal::CaptureStderr();
        // The context has no message log here, so what the UI says goes to standard error, where
        // it can be captured.
        apply_radio_event(state, context, event);
        return ::testing::internal::GetCapturedStderr();
    }
    // For the gain, an empty "requested" or "actual" stands for automatic. "actual" is what the
    // radio has after the refusal.
    static SettingReport refused(RadioSetting setting, std::optional<double> requested, std::optional<double> actual) {
        return SettingReport{setting, true, requested, actual, "out of range"};
    }
    static SettingReport accepted(RadioSetting setting, std::optional<double> value) {
        return SettingReport{setting, false, value, value, ""};
    }
};

TEST_F(RadioReports, ARefusalSaysWhatWasRefusedAndTheStateTakesWhatTheRadioHas) {
    // A command, the radio's answer to it, the exact line the UI must say, and a check of the
    // state afterwards.
    struct Case {
        Command command;
        SettingReport report;
        const char* said;
        void (*check)(const AppState&);
    };
    // In each case the command first moves the state to the new value and the report then corrects
    // it. The first goes from 100 to 7000 MHz and, once refused, back to the 100 MHz the radio
    // still has.
    const Case cases[] = {
        {cmd::AdjustFrequency{6900000000.0}, refused(RadioSetting::Frequency, 7000000000.0, 100000000.0),
         "Frequency 7000.000 MHz refused by the radio: out of range\n",
         [](const AppState& s) { EXPECT_EQ(s.center_freq_hz, 100000000.0); }},
        {cmd::SampleRateDown{}, refused(RadioSetting::SampleRate, 2000000.0, 2400000.0),
         "Sample rate 2.00 MHz refused by the radio: out of range\n",
         [](const AppState& s) { EXPECT_EQ(s.sample_rate_hz, 2400000.0); }},
        {cmd::AdjustGain{3.0}, refused(RadioSetting::Gain, 33.0, 12.0),
         "Gain 33 dB refused by the radio: out of range\n",
         [](const AppState& s) { EXPECT_EQ(s.gain_db, 12.0); }},
        {cmd::AdjustGain{3.0}, refused(RadioSetting::Gain, 33.0, std::nullopt),
         "Gain 33 dB refused by the radio: out of range\n",
         [](const AppState& s) { EXPECT_FALSE(s.gain_db) << "the radio is on automatic gain"; }},
        {cmd::AutoGain{}, refused(RadioSetting::Gain, std::nullopt, 20.0),
         "Automatic gain refused by the radio: out of range\n",
         [](const AppState& s) { EXPECT_EQ(s.gain_db, 20.0); }},
        // The radio could not say what it has: the state stays as asked.
        {cmd::AdjustFrequency{1000000.0}, refused(RadioSetting::Frequency, 101000000.0, unknown_setting),
         "Frequency 101.000 MHz refused by the radio: out of range\n",
         [](const AppState& s) { EXPECT_EQ(s.center_freq_hz, 101000000.0); }},
        // Nor when what it says no setting could hold (it could not be saved).
        {cmd::SampleRateDown{}, refused(RadioSetting::SampleRate, 2000000.0, 0.0),
         "Sample rate 2.00 MHz refused by the radio: out of range\n",
         [](const AppState& s) { EXPECT_EQ(s.sample_rate_hz, 2000000.0); }},
    };
    for (const Case& c : cases) {
        // Started afresh so that each report answers the one command outstanding and is not held
        // back by another.
        rebuild(Config{}, GainRange{0.0, 60.0});
        apply(c.command);
        EXPECT_EQ(take(c.report), c.said);
        c.check(state);
        EXPECT_EQ(header_text(state, 0.0f).find("refused"), std::string::npos);
    }
}

TEST_F(RadioReports, ARefusalDoesNotUndoALaterCommandTheRadioAccepted) {
    // 100 -> 110 (refused) -> 120 (accepted): 120 stays.
    apply(cmd::AdjustFrequency{10000000.0});
    apply(cmd::AdjustFrequency{10000000.0});
    // Counts the frequency commands the radio has not answered yet. While it is above zero after a
    // report, the state keeps the newest value asked for.
    EXPECT_EQ(context.radio_pending.frequency, 2u);
    EXPECT_NE(take(refused(RadioSetting::Frequency, 110000000.0, 100000000.0)), "");
    EXPECT_EQ(state.center_freq_hz, 120000000.0) << "a command is still outstanding";
    EXPECT_EQ(take(accepted(RadioSetting::Frequency, 120000000.0)), "");
    EXPECT_EQ(state.center_freq_hz, 120000000.0);
    EXPECT_EQ(context.radio_pending.frequency, 0u);

    // 120 -> 130 (refused) -> 140 (refused): the radio's 120 once both are back.
    apply(cmd::AdjustFrequency{10000000.0});
    apply(cmd::AdjustFrequency{10000000.0});
    // One answer is still missing, so the 120 MHz reported here is not taken yet; the next refusal
    // brings the count to zero and the state follows.
    take(refused(RadioSetting::Frequency, 130000000.0, 120000000.0));
    EXPECT_EQ(state.center_freq_hz, 140000000.0);
    take(refused(RadioSetting::Frequency, 140000000.0, 120000000.0));
    EXPECT_EQ(state.center_freq_hz, 120000000.0);
}

// An acceptance has only to settle the count. The state took the value when the key was pressed.
TEST_F(RadioReports, AcceptedSettingsChangeNothingAndSayNothing) {
    apply(cmd::AdjustGain{3.0});
    apply(cmd::SampleRateUp{});
    EXPECT_EQ(take(accepted(RadioSetting::Gain, 33.0)), "");
    EXPECT_EQ(take(accepted(RadioSetting::SampleRate, 3200000.0)), "");
    EXPECT_EQ(state.gain_db, 33.0);
    EXPECT_EQ(state.sample_rate_hz, 3200000.0);
    EXPECT_EQ(context.radio_pending.gain + context.radio_pending.sample_rate, 0u);
}

TEST_F(RadioReports, OverflowsAreSaidWithTheirCountAndHiccupsSayReceptionGoesOn) {
    EXPECT_EQ(take(OverflowReport{1}), "Radio overflow: samples lost (1 times)\n");
    EXPECT_EQ(take(OverflowReport{17}), "Radio overflow: samples lost (17 times)\n");
    // A hiccup is only mentioned; it does not mark the radio as lost.
    EXPECT_EQ(take(HiccupReport{RadioError{RadioErrorCode::TimeError, "late packet"}}),
              "Radio reported TimeError: late packet; reception goes on\n");
}

// A lost radio is said once and stays in the state (the bottom line's
// fallback, the rig view) until it is back.
TEST_F(RadioReports, ALostRadioStaysSaidUntilItIsBack) {
    EXPECT_EQ(take(RadioLost{RadioError{RadioErrorCode::StreamError, "USB gone"}}),
              "Radio lost: StreamError: USB gone; trying again\n");
    // The same text as was said, without the newline, kept in the state until RadioBack empties
    // it.
    EXPECT_EQ(state.radio_lost, "Radio lost: StreamError: USB gone; trying again");
    EXPECT_TRUE(rig_view_of(state, 0.0f).radio_lost);
    EXPECT_EQ(take(RadioBack{12.4}), "Radio back after 12 s; reception goes on\n");
    EXPECT_EQ(state.radio_lost, "");
    EXPECT_FALSE(rig_view_of(state, 0.0f).radio_lost);
}

// The streaming thread answers commands that piled up before a read with one
// report for the newest of them.
TEST_F(RadioReports, AReportAnsweringCoalescedCommandsSettlesThemAll) {
    for (int i = 0; i < 5; ++i) apply(cmd::AdjustFrequency{1000000.0});
    SettingReport report = refused(RadioSetting::Frequency, 105000000.0, 100000000.0);
    // Five commands were sent and this answers three of them, so two remain and the refusal must
    // not yet undo the 105 MHz.
    report.commands = 3;
    take(report);
    EXPECT_EQ(context.radio_pending.frequency, 2u);
    EXPECT_EQ(state.center_freq_hz, 105000000.0) << "two commands are still outstanding";
    // The same refusal again, now for the last two; with none outstanding the state goes back to
    // 100 MHz.
    report.commands = 2;
    take(report);
    EXPECT_EQ(context.radio_pending.frequency, 0u);
    EXPECT_EQ(state.center_freq_hz, 100000000.0);
}

}  // namespace
}  // namespace tidelark

namespace tidelark {
namespace {

// Joins the symbols of one screen row. A symbol such as └ takes several bytes, so a position in
// this string is not a column; it serves for searching only.
std::string row_text(const tui::Buffer& buffer, std::uint32_t y) {
    std::string out;
    for (std::uint32_t x = buffer.area().left(); x < buffer.area().right(); ++x) out += buffer.cell(x, y)->symbol();
    return out;
}

// The mouse on an 80 x 24 screen, mapped from the frame as drawn: the chart's
// plot is found from its drawn axis corner, the bookmark rows from their text.
class MouseDispatch : public Dispatch {
protected:
    // The screen member is initialised before this body runs. A later rebuild makes a new context,
    // and the screen must then be set again.
    MouseDispatch() { context.screen = screen; }

    tui::Buffer drawn() {
        // A new buffer for each drawing, so nothing remains from an earlier frame.
        tui::Buffer buffer(screen);
        draw_frame(state, context, 0.0f, std::nullopt, screen, buffer);
        return buffer;
    }
    // The column and row of the chart's axis corner (└): the plot lies right of
    // its column and above its row.
    std::pair<std::uint32_t, std::uint32_t> chart_corner() {
        // Searches from the top, row by row, and takes the first corner it meets.
        const tui::Buffer buffer = drawn();
        for (std::uint32_t y = 0; y < screen.height; ++y) {
            for (std::uint32_t x = 0; x < screen.width; ++x) {
                if (buffer.cell(x, y)->symbol() == "└") return {x, y};
            }
        }
        ADD_FAILURE() << "no chart axis drawn";
        // Lets the calling test go on after the failure has been recorded.
        return {0, 0};
    }
    // With "twice" set, this is the second click of a double click; a single one comes before it
    // from the same button.
    void click(std::uint32_t column, std::uint32_t row, bool twice = false) {
        apply(cmd::MouseClick{column, row, twice});
    }
    void wheel(std::uint32_t column, std::uint32_t row, std::int32_t steps) {
        apply(cmd::MouseWheel{column, row, steps});
    }
    // Empties the radio's queue and gives the frequency of its newest command. The -1 for none
    // cannot be mistaken for a tuned frequency, since those below zero are refused.
    double last_radio_frequency() {
        const std::vector<Command> sent = radio();
        if (sent.empty() || !std::holds_alternative<cmd::SetFrequency>(sent.back())) return -1.0;
        return std::get<cmd::SetFrequency>(sent.back()).value;
    }

    const tui::Rect screen{0, 0, 80, 24};
};

// Cells at the band's edges in the waterfall and the chart's plot stand for
// the middles of those cells, rounded to whole kHz; with the demodulator off
// the centre is tuned there through the radio like the tuning keys.
TEST_F(MouseDispatch, ClicksAtTheEdgesTuneTheCentreWhenTheDemodulatorIsOff) {
    const FrameLayout layout = frame_layout(screen);
    ASSERT_EQ(layout.waterfall.width, 80);
    const auto [corner_x, corner_y] = chart_corner();
    ASSERT_GT(corner_x, 0u);
    const double plot_width = 79.0 - corner_x;  // plot columns corner_x + 1 .. 79
    // Each plot column holds two dots side by side, with the first and the last dot on the band's
    // edges. That leaves 2 x width - 1 gaps, and the middle of an edge column lies half a gap
    // inside the band.
    const double chart_half_dot = 2400000.0 * 0.5 / (2.0 * plot_width - 1.0);
    struct Case {
        std::uint32_t column, row;
        double centre;
    };
    // Eighty columns over 2.4 MHz make 30 kHz a cell, so the middle of column 0 is 98.815 MHz.
    const double waterfall_half_cell = 2400000.0 / 160.0;  // 15 kHz
    const std::vector<Case> cases{
        {0, layout.waterfall.top(), 98800000.0 + waterfall_half_cell},
        {79, layout.waterfall.bottom() - 1u, 101200000.0 - waterfall_half_cell},
        {corner_x + 1, corner_y - 1, std::round((98800000.0 + chart_half_dot) / 1000.0) * 1000.0},
        {79, layout.chart.top(), std::round((101200000.0 - chart_half_dot) / 1000.0) * 1000.0},
    };
    for (const Case& c : cases) {
        // The click before has moved the band, so the centre is put back to have the same columns
        // mean the same frequencies.
        state.center_freq_hz = 100000000.0;
        click(c.column, c.row);
        EXPECT_DOUBLE_EQ(state.center_freq_hz, c.centre) << c.column << "," << c.row;
        EXPECT_DOUBLE_EQ(last_radio_frequency(), c.centre);
        EXPECT_EQ(state.demod_offset_hz, 0.0);
        EXPECT_TRUE(demod().empty());
    }
    // The middle column of the waterfall is a cell right of the centre (80 columns).
    state.center_freq_hz = 100000000.0;
    click(40, layout.waterfall.top());
    EXPECT_DOUBLE_EQ(state.center_freq_hz, 100015000.0);
}

// With a demodulator on, a click sets the offset so that centre + offset is
// the clicked frequency; the centre stays.
TEST_F(MouseDispatch, ClicksSetTheOffsetWhenTheDemodulatorIsOn) {
    apply(cmd::CycleDemodMode{});
    ASSERT_NE(state.demod_mode, DemodMode::Off);
    demod();
    const FrameLayout layout = frame_layout(screen);
    // Column 0 stands for 98.815 MHz, which is 1185 kHz below the centre.
    click(0, layout.waterfall.top() + 2u);
    EXPECT_DOUBLE_EQ(state.demod_offset_hz, -1185000.0);
    EXPECT_DOUBLE_EQ(state.center_freq_hz, 100000000.0);
    EXPECT_TRUE(radio().empty());
    const auto offset = only<cmd::SetDemodOffset>(demod());
    EXPECT_DOUBLE_EQ(offset.value, -1185000.0);
    click(79, layout.waterfall.top());
    EXPECT_DOUBLE_EQ(state.demod_offset_hz, 1185000.0);
    // A centre that is not a whole kHz: the tuned frequency is.
    state.center_freq_hz = 100000400.0;
    // The cell's middle is 100.0154 MHz, rounded to 100.015. The offset therefore becomes 14600
    // Hz; rounding the offset instead would leave the odd 400 Hz in the tuned frequency.
    click(40, layout.waterfall.top());
    EXPECT_DOUBLE_EQ(state.center_freq_hz + state.demod_offset_hz, 100015000.0);
}

// Wheel steps are 10 kHz on the offset (or the centre) and stop at the same
// bounds as the keys: half the sample rate for the offset, 0 Hz for the centre.
TEST_F(MouseDispatch, WheelStepsTenKilohertzWithTheKeysClamps) {
    const FrameLayout layout = frame_layout(screen);
    const auto [corner_x, corner_y] = chart_corner();
    wheel(5, layout.waterfall.top(), +1);
    EXPECT_DOUBLE_EQ(state.center_freq_hz, 100010000.0);
    wheel(0, corner_y + 1u, -3);  // the chart's frequency labels count as the chart
    EXPECT_DOUBLE_EQ(state.center_freq_hz, 99980000.0);
    // One step down would be -5 kHz. The centre is not drawn to zero: the step is refused and
    // nothing is sent.
    state.center_freq_hz = 5000.0;
    radio();
    wheel(5, layout.waterfall.top(), -1);
    EXPECT_DOUBLE_EQ(state.center_freq_hz, 5000.0);
    EXPECT_TRUE(radio().empty());

    apply(cmd::CycleDemodMode{});
    demod();
    // Half a step below the bound, so the next step is cut short at 1200 kHz and the one after
    // changes nothing.
    state.demod_offset_hz = 1195000.0;
    wheel(corner_x + 3u, layout.chart.top(), +1);
    EXPECT_DOUBLE_EQ(state.demod_offset_hz, 1200000.0);
    wheel(corner_x + 3u, layout.chart.top(), +1);
    EXPECT_DOUBLE_EQ(state.demod_offset_hz, 1200000.0);
    wheel(corner_x + 3u, layout.chart.top(), -2);
    EXPECT_DOUBLE_EQ(state.demod_offset_hz, 1180000.0);
    // With the demodulator on, the wheel moved the offset alone.
    EXPECT_DOUBLE_EQ(state.center_freq_hz, 5000.0);
}

// Elsewhere (header, bottom line, the chart's level labels) and while an
// entry or the key overview is open, the mouse does nothing.
TEST_F(MouseDispatch, ClicksElsewhereOrUnderADialogDoNothing) {
    const FrameLayout layout = frame_layout(screen);
    const auto [corner_x, corner_y] = chart_corner();
    click(10, layout.header.top());
    click(10, layout.bottom.top());
    wheel(10, layout.header.top(), 1);
    wheel(10, layout.bottom.top(), 1);
    click(corner_x - 1u, layout.chart.top());  // the level labels
    click(corner_x + 5u, corner_y);            // the frequency axis line
    EXPECT_DOUBLE_EQ(state.center_freq_hz, 100000000.0);
    EXPECT_TRUE(radio().empty());

    apply(cmd::FrequencyInput{"1"});
    // An open entry takes the mouse away even from the waterfall, which would otherwise tune.
    click(0, layout.waterfall.top());
    wheel(0, layout.waterfall.top(), 1);
    apply(cmd::FrequencyInputCancel{});
    apply(cmd::OpenKeyOverview{});
    EXPECT_TRUE(state.show_key_overview);
    click(0, layout.waterfall.top());
    wheel(0, layout.waterfall.top(), 1);
    EXPECT_DOUBLE_EQ(state.center_freq_hz, 100000000.0);
    EXPECT_TRUE(radio().empty());
    apply(cmd::CloseKeyOverview{});
    EXPECT_FALSE(state.show_key_overview);
    // The same click works again once the overview is closed, so it was the dialog and not the
    // position that blocked it.
    click(0, layout.waterfall.top());
    EXPECT_DOUBLE_EQ(state.center_freq_hz, 98815000.0);
}

// In the open list a click selects the bookmark drawn on that row, also when
// the list is scrolled; a double click tunes to it and the list stays open;
// clicks on the border or outside the window do nothing.
TEST_F(MouseDispatch, BookmarkRowsSelectAndDoubleClicksTune) {
    // Bookmarks 100 kHz apart, so a frequency tells which one was tuned: 90.2 MHz is number 2.
    for (int i = 0; i < 30; ++i) state.bookmarks.push_back({"station" + std::to_string(i), 90000000.0 + i * 100000.0});
    apply(cmd::OpenBookmarks{});
    apply(cmd::MoveBookmarkSelection{20});
    const tui::Rect inside = tui::Block::inner(bookmarks_window(screen));
    ASSERT_GT(inside.height, 3u);
    ASSERT_LT(inside.height, 20u);  // scrolled: bookmark 20 is on the last row

    const tui::Buffer before = drawn();
    const std::string first_row = row_text(before, inside.top());
    // The selected bookmark is on the last row, so the top row is height - 1 places before it; ten
    // rows would begin at bookmark 11.
    const std::size_t first = 20 - (inside.height - 1u);
    // The space after the number keeps station1 from matching station12.
    EXPECT_NE(first_row.find("station" + std::to_string(first) + " "), std::string::npos) << first_row;

    click(inside.left() + 2u, inside.top());
    EXPECT_EQ(state.bookmark_selected, first);
    EXPECT_TRUE(radio().empty());
    // Selecting a row above the last one: the list no longer scrolls, so the
    // rows now start at 0 and the third row holds bookmark 2.
    const tui::Buffer after = drawn();
    const std::string third_row = row_text(after, inside.top() + 2u);
    EXPECT_NE(third_row.find("station2 "), std::string::npos) << third_row;
    // The last column inside the window, to show that the whole row takes clicks and not just its
    // text.
    click(inside.right() - 1u, inside.top() + 2u, true);
    EXPECT_EQ(state.bookmark_selected, 2u);
    EXPECT_DOUBLE_EQ(state.center_freq_hz, 90200000.0);
    EXPECT_DOUBLE_EQ(last_radio_frequency(), 90200000.0);
    EXPECT_TRUE(state.show_bookmarks);

    click(inside.left() - 1u, inside.top() + 1u);  // the border
    click(0, frame_layout(screen).waterfall.top());  // outside the window
    wheel(inside.left(), inside.top(), 1);
    EXPECT_EQ(state.bookmark_selected, 2u);
    EXPECT_DOUBLE_EQ(state.center_freq_hz, 90200000.0);
    EXPECT_TRUE(radio().empty());

    // Rows below the last bookmark select nothing.
    context.bookmark_click.reset();
    state.bookmarks.resize(2);
    state.bookmark_selected = 0;
    // Two bookmarks fill rows 0 and 1, so this is the last row that selects; the one below is
    // empty.
    click(inside.left(), inside.top() + 1u);
    EXPECT_EQ(state.bookmark_selected, 1u);
    click(inside.left(), inside.top() + 2u, true);
    EXPECT_EQ(state.bookmark_selected, 1u);
    EXPECT_TRUE(radio().empty());
}

// The first click of a double click in a scrolled list selects its row, and
// the list scrolls back; the second click, on the same cell, still acts on the
// bookmark that was under the first.
TEST_F(MouseDispatch, BothClicksOfADoubleClickActOnTheRowUnderTheFirst) {
    for (int i = 0; i < 30; ++i) state.bookmarks.push_back({"station" + std::to_string(i), 90000000.0 + i * 100000.0});
    apply(cmd::OpenBookmarks{});
    apply(cmd::MoveBookmarkSelection{25});
    const tui::Rect inside = tui::Block::inner(bookmarks_window(screen));
    // The list begins here as long as 25 is selected. Selecting another bookmark scrolls it, so
    // the same cell then shows a different one.
    const std::size_t first = 25 - (inside.height - 1u);
    ASSERT_GT(first, 0u);
    click(inside.left() + 2u, inside.top());
    EXPECT_EQ(state.bookmark_selected, first);
    // The top row now shows another bookmark. Looking the row up again would tune to a station the
    // user did not point at, so the first click's choice must be remembered.
    click(inside.left() + 2u, inside.top(), true);
    EXPECT_EQ(state.bookmark_selected, first);
    EXPECT_DOUBLE_EQ(state.center_freq_hz, 90000000.0 + first * 100000.0);
    // The list has scrolled: a later double click there starts from a single
    // click of its own, on the row now shown at the top.
    const std::size_t now_on_top = first >= inside.height ? first + 1 - inside.height : 0;
    // If both were the same, the checks below could not tell the remembered row from the newly
    // clicked one.
    ASSERT_NE(now_on_top, first);
    click(inside.left() + 2u, inside.top());
    EXPECT_EQ(state.bookmark_selected, now_on_top);
    click(inside.left() + 2u, inside.top(), true);
    EXPECT_DOUBLE_EQ(state.center_freq_hz, 90000000.0 + now_on_top * 100000.0);
}

TEST_F(MouseDispatch, WithTheMouseLeftToTheTerminalReportsDoNothing) {
    Config config;
    config.mouse = false;
    rebuild(config, GainRange{0.0, 60.0});
    // The rebuild has replaced the context and with it the screen the fixture had set.
    context.screen = screen;
    const FrameLayout layout = frame_layout(screen);
    click(0, layout.waterfall.top());
    click(0, layout.waterfall.top(), true);
    wheel(10, layout.waterfall.top(), 3);
    apply(cmd::SetDemodMode{DemodMode::FM});
    // Turns the demodulator on, since the SetDemodMode before it is a worker command and is
    // dropped. The clicks above would have moved the centre and those below the offset, so both
    // ways are covered.
    apply(cmd::CycleDemodMode{});
    wheel(10, layout.waterfall.top(), 3);
    click(5, layout.waterfall.top());
    EXPECT_EQ(state.center_freq_hz, 100000000.0);
    EXPECT_EQ(state.demod_offset_hz, 0.0);
    EXPECT_TRUE(radio().empty());
}

}  // namespace
}  // namespace tidelark
