// The overlay of the radio's own settings, through the UI's dispatch: what
// Enter does to each kind, the typed values it refuses, and what the
// configuration keeps of the radio's answers.

#include "ui/radio_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/dispatch.hpp"

namespace tidelark {
namespace {

// The key serves as the name too, and the options as their own display names, which is enough for
// tests that look only at values.
DeviceSetting setting(std::string key, SettingType type, std::string value, std::vector<std::string> options = {},
                      double min = 0.0, double max = 0.0) {
    DeviceSetting s;
    s.key = key;
    s.name = key;
    s.type = type;
    s.value = std::move(value);
    // The copy has to come before the move on the next line; the other way round, the names would
    // be taken from a moved-from vector.
    s.option_names = options;
    s.options = std::move(options);
    s.min = min;
    s.max = max;
    return s;
}

TEST(RadioSettingKinds, EnterToggleCyclesOrTypes) {
    const DeviceSetting flag = setting("biastee", SettingType::Bool, "false");
    // Having options is what makes this string a choice: Enter cycles it, while the string without
    // options further down has to be typed.
    const DeviceSetting choice = setting("direct_samp", SettingType::String, "2", {"0", "1", "2"});
    const DeviceSetting number = setting("agc_setpoint", SettingType::Int, "-30", {}, -60.0, 0.0);
    EXPECT_EQ(next_value(flag), "true");
    EXPECT_EQ(next_value(setting("biastee", SettingType::Bool, "true")), "false");
    EXPECT_EQ(next_value(choice), "0");  // round from the last
    // A present value that is not among the options starts the round at the first one.
    EXPECT_EQ(next_value(setting("direct_samp", SettingType::String, "odd", {"0", "1"})), "0");
    EXPECT_FALSE(needs_entry(flag) || needs_entry(choice));
    EXPECT_TRUE(needs_entry(number) && needs_entry(setting("label", SettingType::String, "")));

    // No problem (nullopt) means the text is accepted. Both limits belong to the range, so 0
    // passes and -61 fails. "12x" is reported as not a whole number although 12 would be out of
    // range as well: the form is judged before the range.
    const std::pair<std::string, std::optional<std::string>> typed[] = {
        {"-45", std::nullopt}, {"0", std::nullopt}, {"-61", "outside -60 to 0"}, {"-4.5", "not a whole number"},
        {"", "not a whole number"}, {"12x", "not a whole number"}};
    for (const auto& [text, problem] : typed) EXPECT_EQ(entry_problem(number, text), problem) << text;
    const DeviceSetting level = setting("rf_gain_sel", SettingType::Float, "0", {}, 0.0, 9.0);
    EXPECT_EQ(entry_problem(level, "4.5"), std::nullopt);
    // Comparisons with NaN are false, so a plain check against the limits could let it through; it
    // needs a refusal of its own.
    EXPECT_EQ(entry_problem(level, "nan"), "not a number");
    EXPECT_EQ(entry_problem(setting("label", SettingType::String, ""), "anything at all"), std::nullopt);
}

// Starts each test with the overlay open on two rows, a flag that Enter flips and a bounded number
// that has to be typed, and keeps the radio's receiver to see what is written.
class RadioSettingsOverlay : public ::testing::Test {
protected:
    RadioSettingsOverlay() {
        auto radio = make_channel<Command>(0);
        auto demod = make_channel<Command>(0);
        radio_rx = std::move(radio.receiver);
        demod_rx = std::move(demod.receiver);
        Config config;
        state = make_app_state(config, "RTLSDR");
        context = make_ui_context(std::move(radio.sender), std::move(demod.sender), config, make_shared_float(0.3f),
                                  GainRange{}, 16, [](const Config&) {});
        context.radio_settings = {setting("biastee", SettingType::Bool, "false"),
                                  setting("agc_setpoint", SettingType::Int, "-30", {}, -60.0, 0.0)};
        apply_command(state, context, cmd::OpenRadioSettings{});
    }

    // Drains the channel, so each call shows only the writes since the last one; commands of other
    // kinds are skipped.
    std::vector<std::string> written() {
        std::vector<std::string> out;
        while (auto command = radio_rx.try_recv()) {
            if (auto* w = std::get_if<cmd::WriteRadioSetting>(&*command)) out.push_back(w->key + "=" + w->value);
        }
        return out;
    }

    Receiver<Command> radio_rx;
    Receiver<Command> demod_rx;
    AppState state;
    UiContext context;
};

TEST_F(RadioSettingsOverlay, AChangeGoesToTheRadioAndIsKeptInTheConfiguration) {
    apply_command(state, context, cmd::ChangeRadioSetting{});
    EXPECT_EQ(written(), std::vector<std::string>{"biastee=true"});
    // The list takes the new value at once, before the radio has answered.
    EXPECT_EQ(context.radio_settings[0].value, "true");
    apply_command(state, context, cmd::MoveRadioSettingSelection{+5});  // held at the last row
    EXPECT_EQ(state.radio_setting_selected, 1u);
    apply_command(state, context, cmd::ChangeRadioSetting{});  // a number is typed, not changed by Enter
    apply_command(state, context, cmd::RadioSettingInput{"-75"});
    ::testing::internal::CaptureStderr();
    // The range is checked before anything is sent: -75 gives only the message, and the read
    // further down finds just the write of -45.
    apply_command(state, context, cmd::RadioSettingSubmit{});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Setting agc_setpoint not changed: outside -60 to 0\n");
    // The value sent is -45, not -75-45, so nothing of the refused text is carried over.
    apply_command(state, context, cmd::RadioSettingInput{"-45"});
    apply_command(state, context, cmd::RadioSettingSubmit{});
    // An accepted value ends the typing.
    EXPECT_FALSE(state.radio_setting_input);
    EXPECT_EQ(written(), std::vector<std::string>{"agc_setpoint=-45"});
    // The entries are not in order of change: agc_setpoint stands first although biastee was
    // changed before it.
    EXPECT_EQ(context.config.device_settings,
              (std::vector<std::pair<std::string, std::string>>{{"agc_setpoint", "-45"}, {"biastee", "true"}}));
}

// A value the radio refuses is said, and the list and the configuration hold
// what the radio reads back.
TEST_F(RadioSettingsOverlay, ARefusalIsSaidAndWhatTheRadioHasIsKept) {
    apply_command(state, context, cmd::ChangeRadioSetting{});
    ::testing::internal::CaptureStderr();
    // The report names the value asked for, "true", and then the one read back, "false"; the
    // second is what counts from here on.
    apply_radio_event(state, context, RadioSettingReport{"biastee", "true", "false", true, "no bias tee here"});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Setting biastee refused by the radio: no bias tee here\n");
    EXPECT_EQ(context.radio_settings[0].value, "false");
    // The entry stays with the value read back instead of being removed, unlike a refused gain
    // stage.
    EXPECT_EQ(context.config.device_settings, (std::vector<std::pair<std::string, std::string>>{{"biastee", "false"}}));
    apply_command(state, context, cmd::CloseRadioSettings{});
    EXPECT_FALSE(state.show_radio_settings);
}

}  // namespace
}  // namespace tidelark
