/*
 * Pins fixed values: positions of alternatives inside the Command variant, the texts of two enums
 * and the order in which next() steps through them. The enum tests go both ways, from value to
 * config text and back, and check that a display text is refused where a config text is expected.
 */
#include <gtest/gtest.h>

#include "commands.hpp"

using namespace tidelark;

// Spot checks, not a full list. An alternative put in before one of these shifts it, so a new one
// at the front would move SetFrequency from 0 to 1, while one appended after Quit at 39 goes
// unnoticed here.
TEST(Command, VariantPositionIsTheTag) {
    EXPECT_EQ(Command(cmd::SetFrequency{1.0}).index(), 0u);
    EXPECT_EQ(Command(cmd::AutoGain{}).index(), 7u);
    EXPECT_EQ(Command(cmd::FrequencyInput{"1"}).index(), 8u);
    EXPECT_EQ(Command(cmd::MoveBookmarkSelection{1}).index(), 16u);
    EXPECT_EQ(Command(cmd::SetDemodMode{DemodMode::AM}).index(), 24u);
    EXPECT_EQ(Command(cmd::SetBandwidth{1.0f}).index(), 30u);
    EXPECT_EQ(Command(cmd::SetVolume{0.0f}).index(), 38u);
    EXPECT_EQ(Command(cmd::Quit{}).index(), 39u);
    EXPECT_EQ(command_name(Command(cmd::StartWavRecording{1.0})), "StartWavRecording");
}

TEST(DemodMode, TextsAndCycle) {
    struct Case { DemodMode mode; const char* display; const char* config; DemodMode next; };
    const Case cases[] = {
        {DemodMode::Off, "Off", "off", DemodMode::AM},   {DemodMode::AM, "AM", "am", DemodMode::FM},
        {DemodMode::FM, "FM", "fm", DemodMode::WBFM},    {DemodMode::WBFM, "WBFM", "wbfm", DemodMode::USB},
        {DemodMode::USB, "USB", "usb", DemodMode::LSB},  {DemodMode::LSB, "LSB", "lsb", DemodMode::Off},
    };
    // The last column closes a ring of six: Off, AM, FM, WBFM, USB, LSB and back to Off.
    for (const auto& c : cases) {
        EXPECT_EQ(display_text(c.mode), c.display);
        EXPECT_EQ(config_text(c.mode), c.config);
        EXPECT_EQ(demod_mode_from_config(c.config), c.mode);
        EXPECT_EQ(next(c.mode), c.next);
    }
    EXPECT_FALSE(demod_mode_from_config("AM"));
    EXPECT_FALSE(demod_mode_from_config("WBFM"));
    EXPECT_FALSE(demod_mode_from_config(""));
}

TEST(ColorScheme, GrayscaleShowsAsGrayButIsStoredAsGrayscale) {
    EXPECT_EQ(display_text(ColorScheme::Grayscale), "Gray");
    EXPECT_EQ(config_text(ColorScheme::Grayscale), "grayscale");
    EXPECT_EQ(color_scheme_from_config("grayscale"), ColorScheme::Grayscale);
    EXPECT_FALSE(color_scheme_from_config("Gray"));
    EXPECT_FALSE(color_scheme_from_config("gray"));
    EXPECT_EQ(next(ColorScheme::Classic), ColorScheme::Grayscale);
    EXPECT_EQ(next(ColorScheme::Heat), ColorScheme::Classic);
}
