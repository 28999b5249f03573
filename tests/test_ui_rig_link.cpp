// Rig control's changes through the UI: what they set, with the keys' clamps,
// and the verdicts that wait for the radio.

#include "ui/rig_link.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ui/dispatch.hpp"

namespace tidelark {
namespace {

class RigThroughTheUi : public ::testing::Test {
protected:
    RigThroughTheUi() {
        Config config;
        config.freq = 100500000.0;
        config.ppm = 10.0;
        config.demod_mode = DemodMode::FM;
        auto radio = make_channel<Command>(0);
        auto demod = make_channel<Command>(0);
        radio_rx = std::move(radio.receiver);
        demod_rx = std::move(demod.receiver);
        state = make_app_state(config, "TEST");
        context = make_ui_context(std::move(radio.sender), std::move(demod.sender), config,
                                  make_shared_float(0.3f), GainRange{}, 16, [](const Config&) {});
        apply_command(state, context, cmd::AdjustDemodOffset{100000.0});
        (void)demod_rx.try_recv();
    }

    // Applies a change as the UI loop does; its verdict waits in context.rig_acks.
    void carry_out(const RigRequest& request) { apply_rig_change(state, context, RigChange{++seq, request}, kRigS0Db); }

    // The streaming thread's report on the oldest pending frequency commands.
    void radio_reports(bool refused, double actual_hz, std::uint32_t commands = 1) {
        SettingReport report{RadioSetting::Frequency, refused, actual_hz, actual_hz, refused ? "out of range" : "",
                             commands};
        apply_radio_event(state, context, report);
    }

    Receiver<Command> radio_rx;
    Receiver<Command> demod_rx;
    AppState state;
    UiContext context;
    std::uint64_t seq = 0;
};

TEST_F(RigThroughTheUi, TuningMovesTheCentreAndKeepsTheOffset) {
    carry_out(RigTune{145000000.0});
    EXPECT_DOUBLE_EQ(state.center_freq_hz, 144900000.0);
    EXPECT_EQ(state.demod_offset_hz, 100000.0);
    EXPECT_DOUBLE_EQ(rig_view_of(state, 0.0f).freq_hz, 145000000.0);
    const std::optional<Command> sent = radio_rx.try_recv();
    ASSERT_TRUE(sent && std::holds_alternative<cmd::SetFrequency>(*sent));
    EXPECT_DOUBLE_EQ(std::get<cmd::SetFrequency>(*sent).value, hardware_frequency(144900000.0, 10.0));
}

// The RF level over the radio's range (here 0 to 60 dB), answered once the
// radio reported on the gain; automatic gain reads as the middle.
TEST_F(RigThroughTheUi, TheRfLevelIsTheOverallGainOverItsRange) {
    EXPECT_FLOAT_EQ(rig_view_of(state, 0.0f, context.gain_range).gain_level, 0.5f);
    carry_out(RigSetGain{0.75f});
    EXPECT_EQ(state.gain_db, std::optional<double>(45.0));
    const std::optional<Command> sent = radio_rx.try_recv();
    ASSERT_TRUE(sent && std::holds_alternative<cmd::SetGain>(*sent));
    EXPECT_EQ(std::get<cmd::SetGain>(*sent).value, 45.0);
    EXPECT_TRUE(context.rig_acks.take_settled().empty()) << "answered before the radio's report";
    apply_radio_event(state, context, SettingReport{RadioSetting::Gain, false, 45.0, 45.0, "", 1});
    EXPECT_EQ(context.rig_acks.take_settled(), (std::vector<RigResult>{{1, kRigOk}}));
    EXPECT_FLOAT_EQ(rig_view_of(state, 0.0f, context.gain_range).gain_level, 0.75f);
}

// Each change's verdict: a new frequency only once the radio reported on it,
// rejected when the radio or the UI refused it; other changes at once.
TEST_F(RigThroughTheUi, ATuneIsAnsweredOnceTheRadioReportedOnIt) {
    carry_out(RigTune{145000000.0});
    EXPECT_TRUE(context.rig_acks.take_settled().empty()) << "answered before the radio's report";
    radio_reports(false, 144900000.0);
    EXPECT_EQ(context.rig_acks.take_settled(), (std::vector<RigResult>{{1, kRigOk}}));

    // A radio that stops at 1.7 GHz: rejected, and what it has is what the view says.
    carry_out(RigTune{7000000000.0});
    EXPECT_DOUBLE_EQ(rig_view_of(state, 0.0f).freq_hz, 7000000000.0);
    radio_reports(true, 144900000.0);
    EXPECT_EQ(context.rig_acks.take_settled(), (std::vector<RigResult>{{2, kRigRejected}}));
    EXPECT_DOUBLE_EQ(rig_view_of(state, 0.0f).freq_hz, 145000000.0);

    // With the offset of 100 kHz, 50 kHz would put the centre below 0 Hz: the
    // UI refuses it without asking the radio.
    carry_out(RigTune{50000.0});
    EXPECT_EQ(context.rig_acks.take_settled(), (std::vector<RigResult>{{3, kRigRejected}}));
    EXPECT_DOUBLE_EQ(state.center_freq_hz, 144900000.0);

    carry_out(RigSetSquelch{0.5f});
    carry_out(RigSetMode{DemodMode::AM, 0.0f});
    EXPECT_EQ(context.rig_acks.take_settled(), (std::vector<RigResult>{{4, kRigOk}, {5, kRigOk}}));
}

TEST_F(RigThroughTheUi, TunesCoalescedBeforeTheRadioTakeTheVerdictOfTheNewest) {
    carry_out(RigTune{145000000.0});
    apply_command(state, context, cmd::AdjustFrequency{1000000.0});
    carry_out(RigTune{7000000000.0});
    carry_out(RigTune{146000000.0});
    ASSERT_EQ(context.radio_pending.frequency, 4u);
    // The first three reached the streaming thread together: only the newest
    // of them was tried, and refused. The fourth came a read later.
    radio_reports(true, 100500000.0, 3);
    EXPECT_EQ(context.rig_acks.take_settled(), (std::vector<RigResult>{{1, kRigOk}, {2, kRigRejected}}));
    EXPECT_DOUBLE_EQ(state.center_freq_hz, 145900000.0) << "a later command is still on its way";
    radio_reports(false, 145900000.0);
    EXPECT_EQ(context.rig_acks.take_settled(), (std::vector<RigResult>{{3, kRigOk}}));
    EXPECT_EQ(context.radio_pending.frequency, 0u);
}

TEST_F(RigThroughTheUi, ModeAndPassbandLandLikeTheKeysAndTheirClamps) {
    carry_out(RigSetMode{DemodMode::WBFM, 0.0f});
    EXPECT_EQ(state.demod_mode, DemodMode::WBFM);
    EXPECT_EQ(state.bandwidth_hz, 180000.0f);
    carry_out(RigSetMode{DemodMode::USB, 2400.0f});
    EXPECT_EQ(state.demod_mode, DemodMode::USB);
    EXPECT_EQ(state.bandwidth_hz, 2400.0f);
    // The bandwidth's clamps hold: 1000 Hz up to the sample rate.
    carry_out(RigSetMode{DemodMode::USB, 10.0f});
    EXPECT_EQ(state.bandwidth_hz, 1000.0f);
    carry_out(RigSetMode{DemodMode::USB, 9e9f});
    EXPECT_EQ(state.bandwidth_hz, 2400000.0f);
    // The demodulator was told the mode and the last width.
    std::optional<DemodMode> mode;
    std::optional<float> width;
    while (std::optional<Command> sent = demod_rx.try_recv()) {
        if (const auto* m = std::get_if<cmd::SetDemodMode>(&*sent)) mode = m->value;
        if (const auto* w = std::get_if<cmd::SetBandwidth>(&*sent)) width = w->value;
    }
    EXPECT_EQ(mode, DemodMode::USB);
    EXPECT_EQ(width, 2400000.0f);
}

TEST_F(RigThroughTheUi, SquelchLevelMapsOntoTheDecibelRangeAndItsClamp) {
    carry_out(RigSetSquelch{0.5f});
    EXPECT_EQ(state.squelch_db, -40.0f);
    EXPECT_EQ(rig_answer("l SQL", rig_view_of(state, 0.0f)).reply, "0.500000\n");
    carry_out(RigSetSquelch{1.0f});
    EXPECT_EQ(state.squelch_db, 0.0f);
    carry_out(RigSetSquelch{0.0f});
    EXPECT_EQ(state.squelch_db, -80.0f);
}

// The channel controls go to the demodulator whole, through the keys' setter
// and its clamps, and are acknowledged at once.
TEST_F(RigThroughTheUi, ChannelControlsLandThroughTheSetterAndItsClamps) {
    const auto last_controls_sent = [&] {
        std::optional<ChannelControls> controls;
        while (std::optional<Command> sent = demod_rx.try_recv()) {
            if (const auto* c = std::get_if<cmd::SetChannelControls>(&*sent)) controls = c->value;
        }
        return controls;
    };
    carry_out(RigSetAgc{AgcSpeed::Fast});
    carry_out(RigSetCwPitch{5000.0f});         // above cw_pitch_hz_range
    carry_out(RigSetNotchFrequency{10.0f});    // below notch_hz_range
    carry_out(RigSetFunction{RigFunction::ManualNotch, true});
    carry_out(RigSetFunction{RigFunction::AutoNotch, true});
    carry_out(RigSetFunction{RigFunction::NoiseBlanker, true});
    carry_out(RigSetToneSquelch{885});
    EXPECT_EQ(context.rig_acks.take_settled(),
              (std::vector<RigResult>{{1, kRigOk}, {2, kRigOk}, {3, kRigOk}, {4, kRigOk}, {5, kRigOk}, {6, kRigOk},
                                      {7, kRigOk}}));
    const ChannelControls expected{.agc = AgcSpeed::Fast,
                                   .cw_pitch_hz = 2000.0f,
                                   .notch = true,
                                   .notch_hz = 100.0f,
                                   .auto_notch = true,
                                   .noise_blanker = true,
                                   .tone_squelch = true,
                                   .ctcss_tenth_hz = 885};
    EXPECT_EQ(state.channel, expected);
    EXPECT_EQ(last_controls_sent(), expected);
    const RigView view = rig_view_of(state, 0.0f);
    EXPECT_EQ(view.channel, expected);
    EXPECT_EQ(rig_answer("l CWPITCH", view).reply, "2000\n");
    EXPECT_EQ(rig_answer("l NOTCHF", view).reply, "100\n");
    EXPECT_EQ(rig_answer("l AGC", view).reply, "2\n");

    // Off keeps the tone, which TSQL turns on again.
    carry_out(RigSetToneSquelch{0});
    EXPECT_FALSE(state.channel.tone_squelch);
    EXPECT_EQ(rig_answer("\\get_ctcss_sql", rig_view_of(state, 0.0f)).reply, "885\n");
    carry_out(RigSetFunction{RigFunction::ToneSquelch, true});
    EXPECT_EQ(state.channel.tone_squelch_hz(), 88.5f);
    EXPECT_EQ(last_controls_sent(), state.channel);
}

TEST_F(RigThroughTheUi, CwModeAndItsNarrowPassband) {
    carry_out(RigSetMode{DemodMode::CW, 500.0f});
    EXPECT_EQ(state.demod_mode, DemodMode::CW);
    EXPECT_EQ(state.bandwidth_hz, 500.0f);
    carry_out(RigSetMode{DemodMode::CWR, 250.0f});
    EXPECT_EQ(state.demod_mode, DemodMode::CWR);
    EXPECT_EQ(state.bandwidth_hz, 250.0f);
    // CW's bandwidth clamps: 50 Hz to twice the 700 Hz pitch less 100 Hz.
    carry_out(RigSetMode{DemodMode::CWR, 10.0f});
    EXPECT_EQ(state.bandwidth_hz, 50.0f);
    carry_out(RigSetMode{DemodMode::CWR, 10000.0f});
    EXPECT_EQ(state.bandwidth_hz, 1300.0f);
    EXPECT_EQ(rig_answer("m", rig_view_of(state, 0.0f)).reply, "CWR\n1300\n");
}

// GQRX's RECORD and AOS/LOS start and stop the WAV recording as w does.
TEST_F(RigThroughTheUi, RecordStartsAndStopsTheWavRecording) {
    const auto sent_to_demod = [&] {
        std::vector<std::string> names;
        while (std::optional<Command> c = demod_rx.try_recv()) names.emplace_back(command_name(*c));
        return names;
    };
    carry_out(RigRecord{true});
    EXPECT_TRUE(state.wav_recording);
    EXPECT_TRUE(rig_view_of(state, 0.0f).recording);
    EXPECT_EQ(sent_to_demod(), std::vector<std::string>{"StartWavRecording"});
    carry_out(RigRecord{true});  // already on: nothing more
    EXPECT_TRUE(sent_to_demod().empty());
    carry_out(RigRecord{false});
    EXPECT_FALSE(state.wav_recording);
    EXPECT_EQ(sent_to_demod(), std::vector<std::string>{"StopWavRecording"});
    EXPECT_EQ(context.wav_commands_sent, 2u);
    EXPECT_EQ(rig_answer("u RECORD", rig_view_of(state, 0.0f)).reply, "0\n");
}

}  // namespace
}  // namespace tidelark
