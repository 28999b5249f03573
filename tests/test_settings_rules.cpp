// The rules an option and its configuration key share: whatever one refuses,
// the other refuses too.

#include "settings_rules.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "config.hpp"

namespace tidelark {
namespace {

bool option_accepts(const std::string& option, const std::string& value) {
    const std::string argument = option + "=" + value;
    const char* argv[] = {"tidelark", argument.c_str()};
    std::ostringstream out;
    std::ostringstream err;
    return parse_cli(2, argv, out, err).cli.has_value();
}

// Starts from a set of settings so that a refusal can be put down to the one under test. The value
// is pasted in as raw configuration text, so a string has to bring its own quotes.
bool key_accepts(const std::string& key, const std::string& value) {
    std::map<std::string, std::string> keys{{"freq", "100000000.0"},   {"sample_rate", "2400000.0"},
                                            {"device", "\"driver=x\""}, {"fft_size", "1024"},
                                            {"color_scheme", "\"classic\""}, {"avg_alpha", "0.3"}};
    // Replaces a key already in the set, such as freq, or adds one that is not, such as gain, so
    // no key appears twice.
    keys[key] = value;
    std::string text;
    for (const auto& [name, text_value] : keys) text += name + " = " + text_value + "\n";
    return parse_config(text).ok();
}

TEST(SettingsRules, AnOptionAndItsKeyAcceptTheSameValues) {
    struct Setting {
        std::string option;
        std::string key;
        std::vector<std::string> values;
    };
    const std::vector<std::string> numbers = {"-1000000.0", "-999999.5", "-1.0", "-0.0",  "0.0", "1e-300",
                                               "2400000.0",  "1e300",     "nan",  "inf",   "-inf"};
    const Setting settings[] = {
        {"--freq", "freq", numbers},
        {"--samplerate", "sample_rate", numbers},
        {"--gain", "gain", numbers},
        {"--ppm", "ppm", numbers},
        {"--fft-size", "fft_size", {"0", "1", "2", "3", "1024", "1048576", "1048577"}},
    };
    // Neither side refuses everything: the comparison below means something.
    ASSERT_TRUE(option_accepts("--ppm", "-999999.5") && key_accepts("ppm", "-999999.5"));
    // The || makes this fail if either side accepts, so two parsers that took everything could not
    // pass.
    ASSERT_FALSE(option_accepts("--ppm", "-1000000.0") || key_accepts("ppm", "-1000000.0"));
    for (const Setting& setting : settings) {
        for (const std::string& value : setting.values) {
            EXPECT_EQ(option_accepts(setting.option, value), key_accepts(setting.key, value))
                << setting.option << " and " << setting.key << " = " << value;
        }
    }
    // In UTF-8 the byte e9 opens a three-byte sequence, and here nothing follows it.
    EXPECT_EQ(device_breach("driver=caf\xe9"), Breach::NotUtf8);
    // The length 10 counts 8 characters, the NUL and the y; without it the string would end at the
    // NUL.
    EXPECT_EQ(device_breach(std::string("driver=x\0y", 10)), Breach::HasNul);
    EXPECT_EQ(device_breach("driver=caf\xc3\xa9"), std::nullopt);
}

}  // namespace
}  // namespace tidelark
