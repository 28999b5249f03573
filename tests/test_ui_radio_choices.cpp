// The gain stage and antenna keys through the UI's dispatch: what they send
// to the radio, what the header and the configuration keep, and the radio's
// answers.

#include "ui/radio_choices.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/dispatch.hpp"
#include "ui/screen.hpp"

namespace tidelark {
namespace {

// Holds the receiving ends of both command channels, so a test can press keys through
// apply_command, feed answers through apply_radio_event and read back what would reach the radio,
// all on one thread.
class RadioChoices : public ::testing::Test {
protected:
    RadioChoices() {
        // A capacity of 0 does not mean that nothing can wait: the antenna test queues three
        // commands before it reads one.
        auto radio = make_channel<Command>(0);
        auto demod = make_channel<Command>(0);
        radio_rx = std::move(radio.receiver);
        demod_rx = std::move(demod.receiver);
        Config config;
        config.gain = 30.0;
        config.gains = {{"VGA", 20.0}};
        state = make_app_state(config, "HACKRF");
        // The overall range of 0 to 116 dB is the sum of the three stage ranges set below, 14 + 40
        // + 62.
        context = make_ui_context(std::move(radio.sender), std::move(demod.sender), config, make_shared_float(0.3f),
                                  GainRange{0.0, 116.0}, 16, [](const Config&) {});
        // After each range come the step and the present value. LNA, for one, moves by at least 8
        // dB and stands at 16.
        state.gain_stages = {{"AMP", {0.0, 14.0}, 14.0, 0.0}, {"LNA", {0.0, 40.0}, 8.0, 16.0},
                             {"VGA", {0.0, 62.0}, 2.0, 20.0}};
        context.antennas = {"Antenna A", "Antenna B", "Hi-Z"};
        state.antenna = "Antenna A";
    }

    // Reading empties the channel, so a call returns only what was sent since the call before.
    // Values are cut to whole numbers to compare as plain text, and other kinds of command are
    // dropped.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        while (auto command = radio_rx.try_recv()) {
            if (auto* s = std::get_if<cmd::SetGainStage>(&*command)) {
                out.push_back(s->key + "=" + std::to_string(static_cast<int>(s->value)));
            } else if (auto* g = std::get_if<cmd::SetGain>(&*command)) {
                out.push_back("overall=" + std::to_string(static_cast<int>(g->value)));
            } else if (auto* a = std::get_if<cmd::SetAntenna>(&*command)) {
                out.push_back("antenna=" + a->text);
            }
        }
        return out;
    }

    bool header_has(const std::string& text) const { return header_text(state, 0.0f).find(text) != std::string::npos; }

    Receiver<Command> radio_rx;
    Receiver<Command> demod_rx;
    AppState state;
    UiContext context;
};

// l goes round overall, AMP, LNA, VGA; g and G move the chosen one by at
// least its own step, within its range, and the header shows it.
TEST_F(RadioChoices, TheStageKeyChoosesWhatGainKeysMove) {
    EXPECT_TRUE(header_has("Gain: 30 dB"));
    apply_command(state, context, cmd::CycleGainStage{});  // AMP: 0 or 14
    // The 3 dB asked for is raised to AMP's step of 14, so the first press goes from 0 to 14 and
    // the second is held at the top of the range.
    apply_command(state, context, cmd::AdjustGain{+3.0});
    apply_command(state, context, cmd::AdjustGain{+3.0});
    EXPECT_TRUE(header_has("Gain AMP: 14 dB")) << header_text(state, 0.0f);
    apply_command(state, context, cmd::CycleGainStage{});  // LNA
    // Again the step wins over the 3 dB: 16 - 8 = 8.
    apply_command(state, context, cmd::AdjustGain{-3.0});
    EXPECT_TRUE(header_has("Gain LNA: 8 dB"));
    apply_command(state, context, cmd::CycleGainStage{});  // VGA
    // VGA's step of 2 is smaller than 3, so each press moves 3 dB: 20 + 14 * 3 = 62 is reached at
    // the fourteenth press, and the rest stay at the limit.
    for (int i = 0; i < 30; ++i) apply_command(state, context, cmd::AdjustGain{+3.0});
    EXPECT_TRUE(header_has("Gain VGA: 62 dB"));
    // This also drains the stage commands, which lets the later check expect the overall gain
    // alone.
    EXPECT_EQ(sent().back(), "VGA=62");
    // VGA comes first because the configuration already had it and its entry is updated in place;
    // AMP and LNA follow in the order they were changed.
    EXPECT_EQ(context.config.gains,
              (std::vector<std::pair<std::string, double>>{{"VGA", 62.0}, {"AMP", 14.0}, {"LNA", 8.0}}));
    EXPECT_EQ(state.gain_db, std::optional<double>(30.0));  // the overall gain is untouched

    apply_command(state, context, cmd::CycleGainStage{});  // overall again
    apply_command(state, context, cmd::AdjustGain{+3.0});
    EXPECT_TRUE(header_has("Gain: 33 dB"));
    EXPECT_EQ(sent(), std::vector<std::string>{"overall=33"});
    // The radio spreads an overall gain its own way: the stages set before are gone.
    EXPECT_TRUE(context.config.gains.empty());
}

TEST_F(RadioChoices, StageReportsKeepWhatTheRadioHas) {
    apply_command(state, context, cmd::CycleGainStage{});
    apply_command(state, context, cmd::CycleGainStage{});  // LNA
    // No value was requested here (nullopt): the radio reports 24 on its own, and that replaces
    // the 16 shown.
    apply_radio_event(state, context, GainStageReport{"LNA", std::nullopt, 24.0, false, {}});
    EXPECT_TRUE(header_has("Gain LNA: 24 dB"));
    // The next step counts from the reported value: 24 + 8 = 32.
    apply_command(state, context, cmd::AdjustGain{+3.0});
    EXPECT_EQ(sent(), std::vector<std::string>{"LNA=32"});
    // The radio refused 32 and still has 24, so the header goes back and no LNA entry is left in
    // the configuration.
    apply_radio_event(state, context, GainStageReport{"LNA", 32.0, 24.0, true, "refused"});
    EXPECT_TRUE(header_has("Gain LNA: 24 dB"));
    EXPECT_EQ(context.config.gains, (std::vector<std::pair<std::string, double>>{{"VGA", 20.0}}));
}

TEST_F(RadioChoices, TheAntennaKeyGoesRoundTheRadiosAntennas) {
    std::vector<std::string> shown;
    for (int i = 0; i < 3; ++i) {
        apply_command(state, context, cmd::CycleAntenna{});
        shown.push_back(state.antenna);
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"Antenna B", "Hi-Z", "Antenna A"}));
    EXPECT_EQ(sent(), (std::vector<std::string>{"antenna=Antenna B", "antenna=Hi-Z", "antenna=Antenna A"}));
    EXPECT_EQ(context.config.antenna, "Antenna A");
    EXPECT_TRUE(header_has("HACKRF Antenna A"));

    apply_command(state, context, cmd::CycleAntenna{});
    // The key had already moved state and configuration on to Antenna B; the refusal carries the
    // antenna still in use, and both return to it.
    apply_radio_event(state, context, AntennaReport{"Antenna B", std::string("Antenna A"), true, "refused"});
    EXPECT_EQ(state.antenna, "Antenna A");
    EXPECT_EQ(context.config.antenna, "Antenna A");
}

TEST_F(RadioChoices, ARadioWithoutChoicesKeepsTheKeysHarmless) {
    state.gain_stages.clear();
    // With a single antenna there is nothing to go round, so the key sends nothing and leaves the
    // configured antenna empty.
    context.antennas = {"RX"};
    apply_command(state, context, cmd::CycleGainStage{});
    apply_command(state, context, cmd::CycleAntenna{});
    apply_command(state, context, cmd::AdjustGain{+3.0});
    EXPECT_EQ(sent(), std::vector<std::string>{"overall=33"});
    EXPECT_TRUE(context.config.antenna.empty());
}

}  // namespace
}  // namespace tidelark
