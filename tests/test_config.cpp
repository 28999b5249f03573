/*
 * Checks how settings travel from a Config record to TOML text and back, in memory with
 * serialize_config and parse_config and on disk with save_to, load_from, read_config_file and
 * save_keeping. The fixture gives the file tests a directory of their own, and a load is judged by
 * the record it returns together with the text on stderr. Many expected texts are one of two base
 * documents with a line added or taken out. The saving tests also look at what stays on disk, and
 * failures that need a restricted process run in a forked child.
 */
#include "config.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fsync_probe.hpp"

namespace tidelark {
namespace {

namespace fs = std::filesystem;

// The exact text of a default record, byte for byte, so key order and number spelling count. Tests
// append optional lines to it, which works because ppm is the last key that is written without
// having been set. avg_alpha looks odd because the float 0.3f is widened to double before its
// digits are made. The empty bookmarks line disappears as soon as the list has an entry.
const char* const kDefaultsText =
    "freq = 100000000.0\n"
    "sample_rate = 2400000.0\n"
    "device = \"driver=rtlsdr\"\n"
    "fft_size = 1024\n"
    "color_scheme = \"classic\"\n"
    "avg_alpha = 0.30000001192092896\n"
    "bookmarks = []\n"
    "demod_mode = \"off\"\n"
    "squelch_db = -60.0\n"
    "volume_db = 0.0\n"
    "audio_buf_ms = 500\n"
    "ppm = 0.0\n";

// The six keys without which a file is unusable.
const char* const kRequiredKeys =
    "freq = 145500000.0\n"
    "sample_rate = 1024000.0\n"
    "device = \"driver=test\"\n"
    "fft_size = 2048\n"
    "color_scheme = \"heat\"\n"
    "avg_alpha = 0.5\n";

// The two fixed ends of the warning for a file that was read but did not parse; path and reason
// stand between them. A file that cannot be read at all gives "failed to read config" instead, so
// these two do not match it.
const std::string kWarningStart = "Warning: failed to parse config (";
const std::string kWarningEnd = "), using defaults\n";

// Reads in binary so that the comparison is byte for byte. A file that cannot be opened gives an
// empty string, which then fails the comparison with the expected text.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Rewrites the file in place, so an existing file keeps its permissions and its hard links. The
// stream closes when the function returns, and the text can be read back from then on.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Removes every line that starts with `key =` from the document.
std::string without_key(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        // A match at position 0 is asked for, and " =" ends the key, so "freq" takes out "freq =
        // 145500000.0" but leaves "freq_hz = 1.0" alone. A key that is not there leaves the lines
        // as they were.
        if (line.rfind(key + " =", 0) != 0) out += line + "\n";
    }
    return out;
}

// Gives each test an empty directory of its own and removes it afterwards, even when the test has
// locked parts of it. GoogleTest makes a new fixture object for each test, so dir_ is not shared
// between them.
class ConfigFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal. If it fails, the ASSERT ends SetUp and GoogleTest skips
        // the test body.
        char pattern[] = "/tmp/tidelark-config-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // mkdtemp creates the directory for its owner alone (0700). Tests that drop to an ordinary
        // user in a child have to pass through it to reach their files.
        fs::permissions(dir_, fs::perms(0755));
    }
    void TearDown() override {
        std::error_code ignored;
        // Some tests leave directories at 0555, whose entries an ordinary user cannot delete, so
        // the owner's bits come back before remove_all. The iterator enters a directory when it
        // advances, after the body has unlocked it. Links are passed over because changing
        // permissions would reach through to their target. Errors go into a variable, so cleaning
        // up does not throw.
        for (const auto& entry : fs::recursive_directory_iterator(dir_, ignored)) {
            if (entry.is_directory(ignored) && !entry.is_symlink(ignored))
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
        fs::remove_all(dir_, ignored);
    }

    // load_from with what it printed on stderr.
    std::pair<Config, std::string> load_capturing(const fs::path& path) {
        ::testing::internal::CaptureStderr();
        // The load has to be over before the capture is read: GetCapturedStderr ends the capture,
        // and a warning printed after it would be missing from the result.
        Config config = load_from(path);
        return {config, ::testing::internal::GetCapturedStderr()};
    }

    // Names directly in dir_, not those in subdirectories. Directory order is unspecified, so they
    // are sorted for comparing with a fixed list; a temporary file left beside the config would
    // show up here.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
};

// Gives each key of the default text another value and adds a gain, so that a field lost on the
// way shows as a difference instead of passing as its default. The values are awkward as well:
// quotes and a backslash in the device, an empty bookmark name, text beyond ASCII and the largest
// 32-bit number for audio_buf_ms. Keys that are written only when set, such as fps and mouse, stay
// at their defaults, and tests add them as needed.
Config rich_config() {
    Config config;
    config.freq = 433920000.5;
    config.sample_rate = 250000.0;
    config.gain = 29.7;
    config.device = "driver=soapy,serial=\"ab\\cd\"";
    config.fft_size = 4096;
    config.color_scheme = ColorScheme::Grayscale;
    config.avg_alpha = 0.85f;
    config.bookmarks = {{"Airport \"tower\"", 118100000.0}, {"", 1.5}, {"Ünïcödé ☂ 电台", 7074000.25}};
    config.demod_mode = DemodMode::WBFM;
    config.squelch_db = -42.5f;
    config.volume_db = 6.0f;
    config.audio_buf_ms = 4294967295u;
    config.ppm = -12.75;
    return config;
}

// ---------------------------------------------------------------------------
// Written form

TEST_F(ConfigFiles, DefaultsAreWrittenExactly) {
    EXPECT_EQ(serialize_config(Config{}), kDefaultsText);
    // Neither "new" nor "deeper" exists yet, so save_to has to create the missing parent
    // directories.
    const fs::path path = dir_ / "new" / "deeper" / "config.toml";
    save_to(path, Config{});
    EXPECT_EQ(read_file(path), kDefaultsText);
}

// The display pace is absent unless set, so files written without it keep
// their exact text; an explicit 0 means the same as absent.
TEST_F(ConfigFiles, FpsIsWrittenOnlyWhenSet) {
    Config paced;
    paced.fps = 20;
    EXPECT_EQ(serialize_config(paced), std::string(kDefaultsText) + "fps = 20\n");
    paced.bookmarks = {{"a", 1.0}};
    const std::string with_bookmark = serialize_config(paced);
    // Here the place matters as much as the value: in TOML a plain key after the [[bookmarks]]
    // header would belong to that bookmark. The search covers the whole stretch from ppm to the
    // header, blank line included.
    EXPECT_NE(with_bookmark.find("ppm = 0.0\nfps = 20\n\n[[bookmarks]]\n"), std::string::npos) << with_bookmark;

    const fs::path path = dir_ / "config.toml";
    write_file(path, std::string(kDefaultsText) + "fps = 0\n");
    const auto [loaded, warning] = load_capturing(path);
    EXPECT_EQ(warning, "");
    EXPECT_EQ(loaded, Config{});
    save_to(path, loaded);
    EXPECT_EQ(read_file(path), kDefaultsText);
}

// Mouse reporting is on unless the file turns it off, so only `false` is
// ever written and files written from the defaults keep their exact text.
TEST_F(ConfigFiles, MouseIsWrittenOnlyWhenOff) {
    Config quiet;
    quiet.mouse = false;
    EXPECT_EQ(serialize_config(quiet), std::string(kDefaultsText) + "mouse = false\n");
    quiet.fps = 20;
    // The writer fixes the order of the optional keys: mouse was set first, yet fps comes before
    // it.
    EXPECT_EQ(serialize_config(quiet), std::string(kDefaultsText) + "fps = 20\nmouse = false\n");

    const fs::path path = dir_ / "config.toml";
    for (const char* text : {"mouse = false\n", "mouse = true\n"}) {
        write_file(path, std::string(kDefaultsText) + text);
        const auto [loaded, warning] = load_capturing(path);
        EXPECT_EQ(warning, "");
        EXPECT_EQ(loaded.mouse, std::string(text) == "mouse = true\n") << text;
        save_to(path, loaded);
        // Loading and saving drops a "mouse = true" line, as the result is the plain default text,
        // while "mouse = false" survives.
        EXPECT_EQ(read_file(path), loaded.mouse ? std::string(kDefaultsText)
                                                : std::string(kDefaultsText) + "mouse = false\n");
    }
}

// 75 µs is the default, so only 50 and 0 are ever written and files written
// from the defaults keep their exact text.
TEST_F(ConfigFiles, DeemphasisIsWrittenOnlyWhenNotSeventyFive) {
    const fs::path path = dir_ / "config.toml";
    // Unlike an fps of 0, a de-emphasis of 0 is a value of its own: it is written out again like
    // 50, and 75 is the one that disappears on saving.
    for (std::uint32_t us : {75u, 50u, 0u}) {
        write_file(path, std::string(kDefaultsText) + "deemphasis_us = " + std::to_string(us) + "\n");
        const auto [loaded, warning] = load_capturing(path);
        EXPECT_EQ(warning, "");
        EXPECT_EQ(loaded.deemphasis_us, us);
        save_to(path, loaded);
        EXPECT_EQ(read_file(path), us == 75 ? std::string(kDefaultsText)
                                            : std::string(kDefaultsText) + "deemphasis_us = " + std::to_string(us) + "\n");
    }
}

TEST(ConfigText, BookmarkModeAndBandwidthAreWrittenOnlyWhenSet) {
    Config c;
    c.bookmarks = {{"plain", 7074000.0}, {"tower", 118100000.0, DemodMode::AM, 8000.0f}};
    // The test looks at the end of the text because the defaults change in the middle: their
    // "bookmarks = []" line goes away once the list has entries. The first bookmark has neither
    // mode nor bandwidth and gets no line for them.
    const std::string text = serialize_config(c);
    EXPECT_TRUE(text.ends_with("\n[[bookmarks]]\nname = \"plain\"\nfreq_hz = 7074000.0\n"
                               "\n[[bookmarks]]\nname = \"tower\"\nfreq_hz = 118100000.0\nmode = \"am\"\n"
                               "bandwidth_hz = 8000.0\n"))
        << text;
}

TEST(ConfigText, ConverterIsWrittenOnlyWhenSet) {
    Config c;
    c.converter_hz = -125000000.0;
    EXPECT_EQ(serialize_config(c), std::string(kDefaultsText) + "converter_hz = -125000000.0\n");
    // Set after the converter but written before it, so the order in the file does not follow the
    // order of assignment.
    c.deemphasis_us = 50;
    EXPECT_EQ(serialize_config(c), std::string(kDefaultsText) + "deemphasis_us = 50\nconverter_hz = -125000000.0\n");
}

TEST(ConfigText, ChannelControlsAreWrittenOnlyWhenNotTheirDefaults) {
    Config c;
    // With tone squelch off the chosen tone leaves no trace in the file, so 885 does not survive a
    // save in this state.
    c.channel.tone_squelch = false;
    c.channel.ctcss_tenth_hz = 885;  // chosen, but tone squelch is off
    EXPECT_EQ(serialize_config(c), std::string(kDefaultsText));
    c.iq_correction = true;
    // The members are filled by position, so a new one in the middle of ChannelControls would
    // shift these values. The tone is held in tenths of a hertz: 885 becomes "ctcss_hz = 88.5".
    c.channel = ChannelControls{AgcSpeed::Medium, 600.0f, true, 1500.0f, true, true, true, 885};
    EXPECT_EQ(serialize_config(c), std::string(kDefaultsText) +
                                       "iq_correction = true\nagc = \"medium\"\ncw_pitch_hz = 600.0\nnotch = true\n"
                                       "notch_hz = 1500.0\nauto_notch = true\nnoise_blanker = true\nctcss_hz = 88.5\n");
    // No line of the text says that tone squelch is on. The records are equal because the reader
    // takes the presence of ctcss_hz as the switch.
    const auto back = parse_config(serialize_config(c));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c);
}

TEST(ConfigText, ScanRangesFollowTheBookmarksAndPriorityIsWrittenOnlyWhenSet) {
    Config c;
    c.bookmarks = {{"tower", 118100000.0, DemodMode::AM}, {"plain", 7074000.0}};
    c.bookmarks[0].priority = true;
    c.scan_ranges = {ScanRange{118000000.0, 137000000.0, 25000.0, DemodMode::AM, 8000.0f},
                     ScanRange{446006250.0, 446193750.0, 12500.0, std::nullopt, std::nullopt}};
    c.scan_hang_ms = 3000;
    const std::string text = serialize_config(c);
    // Settings for scanning are plain keys and are left out one by one: the changed hang time
    // appears, while the untouched settle time does not. The ranges come as tables after the
    // bookmarks, and the second range, without mode and bandwidth, has three lines instead of
    // five.
    EXPECT_NE(text.find("scan_hang_ms = 3000\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("scan_settle_ms"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n[[bookmarks]]\nname = \"tower\"\nfreq_hz = 118100000.0\nmode = \"am\"\npriority = true\n"
                               "\n[[bookmarks]]\nname = \"plain\"\nfreq_hz = 7074000.0\n"
                               "\n[[scan_ranges]]\nstart_hz = 118000000.0\nstop_hz = 137000000.0\nstep_hz = 25000.0\n"
                               "mode = \"am\"\nbandwidth_hz = 8000.0\n"
                               "\n[[scan_ranges]]\nstart_hz = 446006250.0\nstop_hz = 446193750.0\nstep_hz = 12500.0\n"))
        << text;
    const auto back = parse_config(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c);
}

TEST(ConfigText, LeftAloneSettingsAreWrittenOnlyWhenSet) {
    Config c;
    c.wav_split = WavSplit::Transmission;
    c.record_hang_ms = 2500;
    // The quotes inside the path have to reach the file as \" or the string would end early. In
    // the expected C++ literal that takes three backslashes and a quote.
    c.activity_log = "/var/log/tidelark \"attic\".jsonl";
    c.radio_lost_s = 30;
    EXPECT_EQ(serialize_config(c), std::string(kDefaultsText) + "wav_split = \"transmission\"\nrecord_hang_ms = 2500\n"
                                                                 "activity_log = \"/var/log/tidelark \\\"attic\\\".jsonl\"\n"
                                                                 "radio_lost_s = 30\n");
    const auto back = parse_config(serialize_config(c));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c);
    // "file" is the default, and reads back as it.
    const auto file = parse_config(std::string(kDefaultsText) + "wav_split = \"file\"\n");
    ASSERT_TRUE(file.ok()) << file.error();
    EXPECT_EQ(file->wav_split, WavSplit::File);
    EXPECT_EQ(serialize_config(*file), kDefaultsText);
}

TEST(ConfigText, TheRadiosAntennaAndBandwidthAreWrittenOnlyWhenSet) {
    Config c;
    c.antenna = "Hi-Z";
    c.rf_bandwidth_hz = 1.75e6;
    // Gains become an inline table on one line and so can stand among the plain keys, while the
    // device settings open a table of their own. "IF stage" holds a space, which a bare TOML key
    // may not, so it is quoted while LNA and VGA are not.
    c.gains = {{"IF stage", 40.5}, {"LNA", 16.0}, {"VGA", 20.0}};
    c.device_settings = {{"biastee", "true"}, {"direct_samp", "2"}};
    Bookmark station;
    station.name = "a";
    station.freq_hz = 1e6;
    c.bookmarks = {station};
    // The table comes after every plain key and before the bookmarks, which it would swallow otherwise.
    const std::string defaults_with_a_bookmark = [] {
        // The bookmarks line has to be cut out because the expected text has an entry. Should that
        // line ever leave kDefaultsText, find returns npos and erase throws, so the test fails
        // loudly.
        std::string text = kDefaultsText;
        text.erase(text.find("bookmarks = []\n"), std::string("bookmarks = []\n").size());
        return text;
    }();
    EXPECT_EQ(serialize_config(c), defaults_with_a_bookmark + "antenna = \"Hi-Z\"\nrf_bandwidth_hz = 1750000.0\n"
                                   "gains = { \"IF stage\" = 40.5, LNA = 16.0, VGA = 20.0 }\n"
                                   "\n[device_settings]\nbiastee = \"true\"\ndirect_samp = \"2\"\n"
                                   "\n[[bookmarks]]\nname = \"a\"\nfreq_hz = 1000000.0\n");
    const auto back = parse_config(serialize_config(c));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c);
    // Written by hand: true, false and numbers are the radio's text for them.
    const auto by_hand = parse_config(std::string(kDefaultsText) +
                                      "[device_settings]\nbiastee = true\ndirect_samp = 2\nagc_setpoint = -30.5\n");
    ASSERT_TRUE(by_hand.ok()) << by_hand.error();
    // The pairs are compared in order, and the reader gives them by name, not as they stand in the
    // file: agc_setpoint is written last and comes first. The 2 stays "2" and does not turn into
    // "2.0".
    EXPECT_EQ(by_hand->device_settings, (std::vector<std::pair<std::string, std::string>>{
                                            {"agc_setpoint", "-30.5"}, {"biastee", "true"}, {"direct_samp", "2"}}));
}

// The IQ recording's format comes last of the plain keys, and only when it is
// not cf32, which reads back as the default.
TEST(ConfigText, IqFormatIsWrittenOnlyWhenNotCf32) {
    struct Case {
        IqFormat format;
        const char* line;  // in the file: "iq_format = ..." or nothing
    };
    const Case cases[] = {
        {IqFormat::Cf32, ""},
        {IqFormat::Ci16, "iq_format = \"ci16\"\n"},
        {IqFormat::Ci8, "iq_format = \"ci8\"\n"},
    };
    for (const Case& c : cases) {
        Config config;
        // Set in each case so that the text also shows iq_format coming after radio_lost_s.
        config.radio_lost_s = 30;
        config.iq_format = c.format;
        const std::string text = serialize_config(config);
        EXPECT_EQ(text, std::string(kDefaultsText) + "radio_lost_s = 30\n" + c.line);
        const auto back = parse_config(text);
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(*back, config);
    }
    const auto cf32 = parse_config(std::string(kDefaultsText) + "iq_format = \"cf32\"\n");
    ASSERT_TRUE(cf32.ok()) << cf32.error();
    EXPECT_EQ(cf32->iq_format, IqFormat::Cf32);
    EXPECT_EQ(serialize_config(*cf32), kDefaultsText);
}

TEST(ConfigText, BookmarksFollowThePlainKeysInListOrder) {
    Config config;
    config.gain = 12.0;
    // "b" stands before "a" with the higher frequency, so sorting by name or by frequency would be
    // noticed.
    config.bookmarks = {{"b", 2.0}, {"a", 1.0}};
    // The text is spelled out in full because gain lands in the middle, after sample_rate, and the
    // empty bookmarks line is gone; appending to kDefaultsText could not express that.
    EXPECT_EQ(serialize_config(config),
              "freq = 100000000.0\n"
              "sample_rate = 2400000.0\n"
              "gain = 12.0\n"
              "device = \"driver=rtlsdr\"\n"
              "fft_size = 1024\n"
              "color_scheme = \"classic\"\n"
              "avg_alpha = 0.30000001192092896\n"
              "demod_mode = \"off\"\n"
              "squelch_db = -60.0\n"
              "volume_db = 0.0\n"
              "audio_buf_ms = 500\n"
              "ppm = 0.0\n"
              "\n[[bookmarks]]\nname = \"b\"\nfreq_hz = 2.0\n"
              "\n[[bookmarks]]\nname = \"a\"\nfreq_hz = 1.0\n");
}

TEST(ConfigText, FloatsAreShortestWithAFractionalPart) {
    struct Case {
        double value;
        const char* text;
    };
    // The digits are the fewest that read back as the same double, and ".0" is added where no
    // fraction is left, because TOML would take a bare 100 for an integer. The form changes with
    // size: 1e20 is written out while 1e21 gets an exponent, and 1e-6 is written out while 1e-7
    // becomes 1.0e-07. The exponent has at least two digits.
    const Case cases[] = {
        {0.1, "0.1"},
        {1e-7, "1.0e-07"},
        {1e-6, "0.000001"},
        {1e21, "1.0e+21"},
        {1e20, "100000000000000000000.0"},
        {1.5e300, "1.5e+300"},
        {-0.0, "-0.0"},
        {-12.75, "-12.75"},
        {5e-324, "5.0e-324"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
    };
    // The gain takes any finite number (the radio judges it), so it carries
    // every finite case; the others are written as TOML spells them, and the
    // reader refuses them.
    for (const Case& c : cases) {
        Config config;
        config.gain = c.value;
        const std::string text = serialize_config(config);
        EXPECT_NE(text.find(std::string("\ngain = ") + c.text + "\n"), std::string::npos)
            << c.text << "\n" << text;
        const auto back = parse_config(text);
        // Infinities and nan are written but refused on reading, so there is no value to compare,
        // and nan would not equal itself anyway.
        if (!std::isfinite(c.value)) {
            EXPECT_FALSE(back.ok()) << c.text;
            continue;
        }
        ASSERT_TRUE(back.ok()) << c.text << ": " << back.error();
        ASSERT_TRUE(back->gain.has_value()) << c.text;
        EXPECT_EQ(*back->gain, c.value) << c.text;
        // -0.0 and 0.0 compare equal, so a lost minus sign would slip through the check above.
        EXPECT_EQ(std::signbit(*back->gain), std::signbit(c.value)) << c.text;
    }
}

TEST(ConfigText, StringsAreEscaped) {
    Config config;
    config.device = std::string("q\"b\\t\tn\nr\re\x1b") + "del\x7f" + "c1\xc2\x85" + "nul" + std::string(1, '\0');
    config.bookmarks = {{config.device, 1.0}};
    const std::string text = serialize_config(config);
    EXPECT_NE(text.find(R"(device = "q\"b\\t\tn\nr\re\u001Bdel\u007Fc1\u0085nul\u0000")"), std::string::npos)
        << text;
    // A NUL cannot reach the radio library, so the reader refuses such a
    // device; in a bookmark name the same text reads back unchanged.
    EXPECT_FALSE(parse_config(text).ok());
    config.device = "plain";
    const auto back = parse_config(serialize_config(config));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, config);
}

// ---------------------------------------------------------------------------
// Round trips

TEST_F(ConfigFiles, RecordsReadBackEqual) {
    // Collects records first and runs them through the same two round trips at the end. Many start
    // from rich_config, so the changed field is tested next to others that are not at their
    // defaults.
    std::vector<Config> cases;
    cases.push_back(Config{});
    cases.push_back(rich_config());
    {
        // Values that strain the spelling: exponents in both directions, 0.1f whose double needs
        // many digits, the smallest float, control characters in a name, and a name made of
        // nothing but quotes and backslashes. The last bookmark has a frequency below 0, which the
        // reader takes although it refuses a negative freq.
        Config c = rich_config();
        c.gain = -0.5;
        c.freq = 1e21;
        c.sample_rate = 1e-7;
        c.avg_alpha = 0.1f;
        c.squelch_db = -79.99999f;
        c.volume_db = std::numeric_limits<float>::denorm_min();
        c.ppm = -999999.999;
        c.fft_size = max_fft_size;
        c.audio_buf_ms = 0;
        c.bookmarks = {{"ctl \x01\x1f tab\t end", 0.1}, {"\\\"\\", -3e-300}};
        cases.push_back(c);
    }
    // The ends of every range, and the extremes of the numbers without one.
    {
        Config c = rich_config();
        c.avg_alpha = 0.05f;  // written as 0.05000000074505806
        c.squelch_db = -80.0f;
        c.volume_db = 20.0f;
        c.sample_rate = std::numeric_limits<double>::denorm_min();
        c.gain = std::numeric_limits<double>::lowest();
        c.freq = 0.0;
        c.bookmarks = {{"lowest", 0.0}, {"highest", std::numeric_limits<double>::max()}};
        cases.push_back(c);
    }
    {
        Config c = rich_config();
        c.avg_alpha = 1.0f;
        c.squelch_db = 0.0f;
        c.volume_db = -40.0f;
        c.sample_rate = std::numeric_limits<double>::max();
        c.gain = std::numeric_limits<double>::max();
        c.freq = std::numeric_limits<double>::max();
        cases.push_back(c);
    }
    // 1 and 240 are the ends of the range of paces that get written; 0 means the same as no fps
    // line, and 241 is refused.
    for (std::uint32_t fps : {1u, 20u, 240u}) {
        Config c = rich_config();
        c.fps = fps;
        cases.push_back(c);
    }
    {
        Config c = rich_config();
        c.mouse = false;
        cases.push_back(c);
    }
    for (std::uint32_t us : {50u, 0u}) {
        Config c = rich_config();
        c.deemphasis_us = us;
        cases.push_back(c);
    }
    {
        // The indices 0 and 2 rely on rich_config having at least three bookmarks. They cover a
        // mode with a bandwidth and a bandwidth without a mode; the one pushed at the end has a
        // mode without a bandwidth.
        Config c = rich_config();
        c.bookmarks[0].mode = DemodMode::AM;
        c.bookmarks[0].bandwidth_hz = 8333.3f;
        c.bookmarks[2].bandwidth_hz = 2700.0f;
        c.bookmarks.push_back({"repeater", 145600000.0, DemodMode::FM, std::nullopt});
        cases.push_back(c);
    }
    for (double converter : {-125000000.0, 9750000000.0, 0.5}) {
        Config c = rich_config();
        c.converter_hz = converter;
        cases.push_back(c);
    }
    for (AgcSpeed agc : {AgcSpeed::Fast, AgcSpeed::Slow}) {
        Config c = rich_config();
        c.channel.agc = agc;
        c.channel.cw_pitch_hz = 433.3f;
        // 254.1 Hz, the upper end of the standard tones, has to come back as the integer 2541 for
        // the records to be equal.
        c.channel.ctcss_tenth_hz = 2541;
        c.channel.tone_squelch = true;
        cases.push_back(c);
    }
    for (DemodMode mode : {DemodMode::Off, DemodMode::AM, DemodMode::FM, DemodMode::USB, DemodMode::LSB,
                           DemodMode::CW, DemodMode::CWR}) {
        Config c;
        c.demod_mode = mode;
        c.color_scheme = ColorScheme::Heat;
        cases.push_back(c);
    }
    // Each record goes round twice, once as text alone and once through a file. The ASSERT stops
    // at a text that does not parse, as *back needs a value. The load from disk must also print
    // nothing, so a record that was written has to be accepted without a warning.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto back = parse_config(serialize_config(cases[i]));
        ASSERT_TRUE(back.ok()) << "case " << i << ": " << back.error();
        EXPECT_EQ(*back, cases[i]) << "case " << i << "\n" << serialize_config(cases[i]);

        const fs::path path = dir_ / "config.toml";
        save_to(path, cases[i]);
        const auto [loaded, warnings] = load_capturing(path);
        EXPECT_EQ(loaded, cases[i]) << "case " << i;
        EXPECT_EQ(warnings, "");
    }
}

// ---------------------------------------------------------------------------
// Reading

TEST_F(ConfigFiles, BrokenFilesGiveDefaultsAndOneWarning) {
    const std::string base = kRequiredKeys;
    struct Case {
        std::string name;
        std::string text;
        std::string description;  // must appear in the warning
    };
    std::vector<Case> cases;
    // Makes six documents, each lacking one of the required keys.
    for (const char* key : {"freq", "sample_rate", "device", "fft_size", "color_scheme", "avg_alpha"})
        cases.push_back({std::string("missing ") + key, without_key(base, key), std::string("missing key '") + key + "'"});
    // Optional keys are simply appended, but a required key is taken out first: a second line for
    // it would fail as a duplicate before its value was looked at. Some numbers sit where a
    // narrowing would hide them: 4294967371 is 2^32 + 75 and would become a valid 75 in 32 bits,
    // and 4294967296 would become 0. The last case shows that a required key inside another table
    // does not count.
    const std::vector<Case> more = {
        {"empty file", "", "missing key 'freq'"},
        {"syntax error", base + "squelch_db = = 3\n", "line 7"},
        {"duplicate key", base + "freq = 1.0\n", "freq"},
        {"text for a float", without_key(base, "freq") + "freq = \"100\"\n", "'freq' must be a number"},
        {"text for gain", base + "gain = \"auto\"\n", "'gain' must be a number"},
        {"boolean for a float32", base + "squelch_db = true\n", "'squelch_db' must be a number"},
        {"number for device", without_key(base, "device") + "device = 5\n", "'device' must be a string"},
        {"float fft_size", without_key(base, "fft_size") + "fft_size = 1024.0\n",
         "'fft_size' must be a non-negative integer"},
        {"negative fft_size", without_key(base, "fft_size") + "fft_size = -1024\n",
         "'fft_size' must be a non-negative integer"},
        {"fft_size beyond 64 bits", without_key(base, "fft_size") + "fft_size = 99999999999999999999\n", "64 bits"},
        {"fft_size of one", without_key(base, "fft_size") + "fft_size = 1\n", "'fft_size' must be at least 2"},
        {"fft_size of zero", without_key(base, "fft_size") + "fft_size = 0\n", "'fft_size' must be at least 2"},
        {"fft_size above the largest", without_key(base, "fft_size") + "fft_size = 1048577\n",
         "'fft_size' must be at most 1048576"},
        {"fft_size of 2^28", without_key(base, "fft_size") + "fft_size = 268435456\n",
         "'fft_size' must be at most 1048576"},
        {"negative freq", without_key(base, "freq") + "freq = -5000000.0\n",
         "'freq' must be a finite number of at least 0"},
        {"freq not a number", without_key(base, "freq") + "freq = nan\n", "'freq' must be a finite number of at least 0"},
        {"infinite freq", without_key(base, "freq") + "freq = inf\n", "'freq' must be a finite number of at least 0"},
        {"float audio_buf_ms", base + "audio_buf_ms = 1.5\n", "'audio_buf_ms' must be a non-negative integer"},
        {"negative audio_buf_ms", base + "audio_buf_ms = -1\n", "'audio_buf_ms' must be a non-negative integer"},
        {"audio_buf_ms beyond 32 bits", base + "audio_buf_ms = 4294967296\n", "'audio_buf_ms' must be at most 4294967295"},
        {"negative fps", base + "fps = -1\n", "'fps' must be a non-negative integer"},
        {"float fps", base + "fps = 20.0\n", "'fps' must be a non-negative integer"},
        {"text for fps", base + "fps = \"20\"\n", "'fps' must be a non-negative integer"},
        {"fps above 240", base + "fps = 241\n", "'fps' must be at most 240"},
        {"mouse as text", base + "mouse = \"false\"\n", "'mouse' must be true or false"},
        {"mouse as a number", base + "mouse = 0\n", "'mouse' must be true or false"},
        {"de-emphasis of 60 µs", base + "deemphasis_us = 60\n", "'deemphasis_us' must be 75, 50 or 0"},
        {"de-emphasis beyond 32 bits", base + "deemphasis_us = 4294967371\n", "'deemphasis_us' must be at most 4294967295"},
        {"infinite converter", base + "converter_hz = -inf\n", "'converter_hz' must be a finite number"},
        {"converter as text", base + "converter_hz = \"125e6\"\n", "'converter_hz' must be a number"},
        {"de-emphasis as text", base + "deemphasis_us = \"50\"\n", "'deemphasis_us' must be a non-negative integer"},
        {"unknown AGC speed", base + "agc = \"auto\"\n", "unknown agc \"auto\""},
        {"pitch too low", base + "cw_pitch_hz = 100\n", "'cw_pitch_hz' must be a finite number from 200 to 2000"},
        {"notch beyond the audio", base + "notch_hz = 9000\n", "'notch_hz' must be a finite number from 100 to 5000"},
        {"tone that is not standard", base + "ctcss_hz = 88.0\n",
         "'ctcss_hz' must be a standard CTCSS tone from 67.0 to 254.1"},
        {"tone as text", base + "ctcss_hz = \"88.5\"\n", "'ctcss_hz' must be a number"},
        {"blanker as a number", base + "noise_blanker = 1\n", "'noise_blanker' must be true or false"},
        {"scan range without step", base + "[[scan_ranges]]\nstart_hz = 1.0\nstop_hz = 2.0\n",
         "scan range 1 lacks 'step_hz'"},
        {"scan range of step 0", base + "[[scan_ranges]]\nstart_hz = 1.0\nstop_hz = 2.0\nstep_hz = 0.0\n",
         "scan range 1: 'step_hz' must be a finite number above 0"},
        {"scan range upside down", base + "[[scan_ranges]]\nstart_hz = 2.0\nstop_hz = 1.0\nstep_hz = 1.0\n",
         "scan range 1: 'stop_hz' must not be below 'start_hz'"},
        {"scan range too long", base + "[[scan_ranges]]\nstart_hz = 0.0\nstop_hz = 1e9\nstep_hz = 1.0\n",
         "scan range 1: more than 100000 channels"},
        {"scan range below 0 Hz", base + "[[scan_ranges]]\nstart_hz = -1.0\nstop_hz = 1.0\nstep_hz = 1.0\n",
         "scan range 1: 'start_hz' must be a finite number of at least 0"},
        {"priority as text", base + "[[bookmarks]]\nname = \"a\"\nfreq_hz = 1.0\npriority = \"yes\"\n",
         "'priority' must be true or false"},
        {"hang beyond ten minutes", base + "scan_hang_ms = 600001\n", "'scan_hang_ms' must be at most 600000"},
        {"unknown split", base + "wav_split = \"hourly\"\n", "unknown wav_split \"hourly\""},
        {"IQ format by its SigMF name", base + "iq_format = \"ci16_le\"\n", "unknown iq_format \"ci16_le\""},
        {"upper-case IQ format", base + "iq_format = \"CI8\"\n", "unknown iq_format \"CI8\""},
        {"IQ format as a number", base + "iq_format = 16\n", "'iq_format' must be a string"},
        {"activity log with NUL", base + "activity_log = \"a\\u0000b\"\n", "'activity_log' must not contain a NUL character"},
        {"record hang beyond ten minutes", base + "record_hang_ms = 600001\n",
         "'record_hang_ms' must be at most 600000"},
        {"radio lost after more than an hour", base + "radio_lost_s = 3601\n", "'radio_lost_s' must be at most 3600"},
        {"RF bandwidth below 0", base + "rf_bandwidth_hz = -1.0\n",
         "'rf_bandwidth_hz' must be a finite number from 0 to 10000000000"},
        {"RF bandwidth endless", base + "rf_bandwidth_hz = inf\n",
         "'rf_bandwidth_hz' must be a finite number from 0 to 10000000000"},
        {"antenna with NUL", base + "antenna = \"A\\u0000B\"\n", "'antenna' must not contain a NUL character"},
        {"gains not a table", base + "gains = 20.0\n", "'gains' must be a table of gain stage names and dB"},
        {"a gain stage as text", base + "gains = { LNA = \"high\" }\n", "gain stage 'LNA' must be a finite number of dB"},
        {"a gain stage endless", base + "gains = { LNA = inf }\n", "gain stage 'LNA' must be a finite number of dB"},
        {"device settings not a table", base + "device_settings = \"biastee\"\n",
         "'device_settings' must be a table of setting names and values"},
        {"a device setting as a list", base + "[device_settings]\nbiastee = [1]\n",
         "device setting 'biastee' must be a string, true or false, or a finite number"},
        {"ppm at -1e6", base + "ppm = -1000000\n", "'ppm' must be above -1000000"},
        {"ppm below -1e6", base + "ppm = -2.5e6\n", "'ppm' must be above -1000000"},
        {"device with NUL", without_key(base, "device") + "device = \"driver=x\\u0000y\"\n",
         "'device' must not contain a NUL character"},
        {"upper-case mode", base + "demod_mode = \"WBFM\"\n", "unknown demod_mode \"WBFM\""},
        {"unknown mode", base + "demod_mode = \"am \"\n", "unknown demod_mode"},
        {"display text of a scheme", without_key(base, "color_scheme") + "color_scheme = \"Gray\"\n",
         "unknown color_scheme \"Gray\""},
        {"bookmark without name", base + "[[bookmarks]]\nfreq_hz = 1.0\n", "bookmark 1 lacks 'name'"},
        {"bookmark without freq_hz", base + "[[bookmarks]]\nname = \"a\"\nfreq_hz = 2.0\n[[bookmarks]]\nname = \"b\"\n",
         "bookmark 2 lacks 'freq_hz'"},
        {"bookmark name not text", base + "[[bookmarks]]\nname = 3\nfreq_hz = 1.0\n", "'name' must be a string"},
        {"bookmark of an unknown mode", base + "[[bookmarks]]\nname = \"a\"\nfreq_hz = 1.0\nmode = \"cw \"\n",
         "bookmark 1: unknown mode \"cw \""},
        {"bookmark bandwidth of 0", base + "[[bookmarks]]\nname = \"a\"\nfreq_hz = 1.0\nbandwidth_hz = 0\n",
         "bookmark 1: 'bandwidth_hz' must be a finite number above 0"},
        {"bookmark bandwidth as text", base + "[[bookmarks]]\nname = \"a\"\nfreq_hz = 1.0\nbandwidth_hz = \"wide\"\n",
         "bookmark 1: 'bandwidth_hz' must be a number"},
        {"bookmark frequency not a number", base + "bookmarks = [{name = \"a\", freq_hz = \"x\"}]\n",
         "'freq_hz' must be a number"},
        {"bookmarks of numbers", base + "bookmarks = [1, 2]\n", "'bookmarks' must be an array of tables"},
        {"bookmarks as text", base + "bookmarks = \"none\"\n", "'bookmarks' must be an array of tables"},
        {"bookmarks as one table", base + "[bookmarks]\nname = \"a\"\nfreq_hz = 1.0\n",
         "'bookmarks' must be an array of tables"},
        {"required key in a sub-table", without_key(base, "avg_alpha") + "[extra]\navg_alpha = 0.5\n",
         "missing key 'avg_alpha'"},
    };
    cases.insert(cases.end(), more.begin(), more.end());

    const fs::path path = dir_ / "config.toml";
    for (const Case& c : cases) {
        write_file(path, c.text);
        const auto [config, warning] = load_capturing(path);
        EXPECT_EQ(config, Config{}) << c.name;
        ASSERT_EQ(warning.rfind(kWarningStart, 0), 0u) << c.name << ": " << warning;
        // Guards the substr below: with a warning shorter than the suffix the subtraction would
        // wrap around and substr would throw.
        ASSERT_GE(warning.size(), kWarningStart.size() + kWarningEnd.size()) << c.name;
        EXPECT_EQ(warning.substr(warning.size() - kWarningEnd.size()), kWarningEnd) << c.name << ": " << warning;
        // One newline means one warning on one line, whatever the parser's own message looks like.
        EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1) << c.name << ": " << warning;
        EXPECT_NE(warning.find(c.description), std::string::npos) << c.name << ": " << warning;
        EXPECT_EQ(warning.find(kWarningStart + path.string() + ": "), 0u) << c.name << ": " << warning;
        EXPECT_FALSE(parse_config(c.text).ok()) << c.name;
    }
}

// The shortest text of the float next to `end`, toward `toward`: the nearest
// value a file can hold beyond that end of a float key's range.
std::string next_float_text(float end, float toward) {
    char buffer[64];
    // nextafter works on floats here and gives the neighbouring float; keeping it as a double
    // makes to_chars write the digits of exactly that number. From 1.0f toward 2.0f the text is
    // 1.0000001192092896.
    const double next = std::nextafter(end, toward);
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, next);
    return std::string(buffer, written.ptr);
}

// Not a number, the infinities and the nearest values beyond each end make
// the file broken, naming the key; the ends themselves load.
TEST_F(ConfigFiles, NumbersOutsideTheirRangeMakeTheFileBroken) {
    struct Case {
        std::string key;
        std::vector<std::string> refused;
        std::vector<std::string> accepted;
        std::string description;
    };
    // The three float keys are judged after rounding to float. That is why 1.0000000000000002 is
    // accepted for avg_alpha, as it rounds to 1, while the next float above 1 is refused.
    // sample_rate is a double with an open lower end: 0 and -0.0 are refused, and 5e-324, the
    // smallest positive double, is accepted.
    const Case cases[] = {
        {"avg_alpha",
         {"nan", "inf", "-inf", "0", "-3", "50", next_float_text(0.05f, 0.0f), next_float_text(1.0f, 2.0f)},
         // A value is taken as the float it is stored in: 0.05 and the 0.05f
         // a file written at the lower end holds are the same float.
         {"0.05", "0.05000000074505806", "1", "1.0000000000000002"},
         "'avg_alpha' must be a finite number from 0.05 to 1"},
        {"squelch_db",
         {"nan", "inf", "-inf", "-1e300", next_float_text(-80.0f, -81.0f), next_float_text(0.0f, 1.0f)},
         {"-80", "0", "-0.0"},
         "'squelch_db' must be a finite number from -80 to 0"},
        {"volume_db",
         {"nan", "inf", "-inf", "3.4028235e38", "1000", next_float_text(-40.0f, -41.0f), next_float_text(20.0f, 21.0f)},
         {"-40", "20.0"},
         "'volume_db' must be a finite number from -40 to 20"},
        {"sample_rate",
         {"nan", "inf", "-inf", "0", "-0.0", "-5e-324", "-1"},
         {"5e-324", "1.7976931348623157e308"},
         "'sample_rate' must be a finite number above 0"},
        {"gain", {"nan", "inf", "-inf"}, {"-1.7976931348623157e308", "1.7976931348623157e308"},
         "'gain' must be a finite number"},
    };
    // Works for required and optional keys alike: without_key removes the line of a required key
    // and changes nothing for the others, so the key appears once in either case.
    const auto document = [](const std::string& key, const std::string& value) {
        return without_key(kRequiredKeys, key) + key + " = " + value + "\n";
    };
    // Widens the float fields to double so that one comparison serves the five keys. What is not
    // named falls through to gain, so a key added to the table needs a line here too. A gain that
    // was not loaded gives nan, which equals nothing and fails the check.
    const auto value_of = [](const Config& config, const std::string& key) -> double {
        if (key == "avg_alpha") return config.avg_alpha;
        if (key == "squelch_db") return config.squelch_db;
        if (key == "volume_db") return config.volume_db;
        if (key == "sample_rate") return config.sample_rate;
        return config.gain.value_or(std::nan(""));
    };
    const fs::path path = dir_ / "config.toml";
    for (const Case& c : cases) {
        const bool is_float = c.key == "avg_alpha" || c.key == "squelch_db" || c.key == "volume_db";
        for (const std::string& value : c.refused) {
            write_file(path, document(c.key, value));
            const auto [config, warning] = load_capturing(path);
            EXPECT_EQ(config, Config{}) << c.key << " = " << value;
            EXPECT_EQ(warning, kWarningStart + path.string() + ": " + c.description + kWarningEnd)
                << c.key << " = " << value;
        }
        for (const std::string& value : c.accepted) {
            write_file(path, document(c.key, value));
            const auto [config, warning] = load_capturing(path);
            EXPECT_EQ(warning, "") << c.key << " = " << value;
            const double written = std::strtod(value.c_str(), nullptr);
            // The expected number has to be rounded the same way as the stored one: "0.05" is
            // loaded as 0.05f, which differs from the double 0.05.
            EXPECT_EQ(value_of(config, c.key), is_float ? static_cast<float>(written) : written)
                << c.key << " = " << value;
        }
    }
}

TEST_F(ConfigFiles, WarningNeverCarriesControlCharactersFromTheFile) {
    const fs::path path = dir_ / "config.toml";
    // The file itself holds plain backslash escapes, and the parser turns them into real control
    // characters. The warning quotes the unknown mode, so it has to escape them again; ESC [2J
    // printed raw would clear the terminal.
    write_file(path, std::string(kRequiredKeys) + "demod_mode = \"\\u001b[2J\\u0085\\r\"\n");
    const auto [config, warning] = load_capturing(path);
    EXPECT_EQ(config, Config{});
    EXPECT_EQ(warning.rfind(kWarningStart, 0), 0u) << warning;
    EXPECT_EQ(warning.find('\x1b'), std::string::npos);
    EXPECT_EQ(warning.find('\r'), std::string::npos);
    EXPECT_EQ(warning.find("\xc2\x85"), std::string::npos);
    EXPECT_NE(warning.find("\\x1B[2J"), std::string::npos) << warning;
}

// Only no file at all is silent: a file that is there but cannot be used gives
// the defaults and one warning naming it.
TEST_F(ConfigFiles, FilesThatCannotBeUsedWarnNamingThem) {
    struct Case {
        std::string name;
        fs::path path;
        ConfigFileState state;
        std::string reason;  // empty: no warning
    };
    const fs::path absent = dir_ / "absent.toml";
    // "plain" is a regular file used as a directory here. That is an error and not a missing file,
    // so it warns, while the absent file does not.
    const fs::path below_file = dir_ / "plain" / "config.toml";
    write_file(dir_ / "plain", std::string(kRequiredKeys));
    const fs::path directory = dir_ / "dir.toml";
    fs::create_directory(directory);
    const fs::path latin1 = dir_ / "latin1.toml";
    write_file(latin1, std::string(kRequiredKeys) + "[[bookmarks]]\nname = \"caf\xe9\"\nfreq_hz = 1.0\n");
    const fs::path garbage = dir_ / "garbage.toml";
    // The length is given because the NUL bytes would otherwise end the string; 12 takes in the
    // eleven bytes written and the literal's own terminating NUL. "ELF" is a separate piece since
    // its E would be read as part of the hex escape.
    write_file(garbage, std::string("\x7f" "ELF\x02\x01\x01\0\0\xff\xfe", 12));
    const fs::path dangling = dir_ / "dangling.toml";
    // The link exists but its target does not, and this counts as no file: defaults without a
    // warning.
    fs::create_symlink(dir_ / "nowhere", dangling);
    const fs::path fifo = dir_ / "fifo.toml";
    // A plain blocking open of a FIFO that has no writer does not return, so code that opened it
    // that way would hang this test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    const Case cases[] = {
        {"absent", absent, ConfigFileState::Absent, ""},
        {"dangling link", dangling, ConfigFileState::Absent, ""},
        {"parent is a file", below_file, ConfigFileState::Unusable, "Not a directory"},
        {"directory", directory, ConfigFileState::NotRegular, "not a regular file"},
        {"FIFO", fifo, ConfigFileState::NotRegular, "not a regular file"},
        {"not UTF-8", latin1, ConfigFileState::Unusable, "not valid UTF-8 text (line 8)"},
        {"binary garbage", garbage, ConfigFileState::Unusable, "not valid UTF-8 text (line 1)"},
    };
    for (const Case& c : cases) {
        // Both entrances are tried on the same path. read_config_file hands the warning back in
        // the record, without a newline, and load_from prints that same text to stderr as one
        // line.
        const LoadedConfig loaded = read_config_file(c.path);
        EXPECT_EQ(loaded.config, Config{}) << c.name;
        EXPECT_EQ(loaded.state, c.state) << c.name;
        const std::string expected =
            c.reason.empty() ? "" : "Warning: failed to read config (" + c.path.string() + ": " + c.reason +
                                        "), using defaults";
        EXPECT_EQ(loaded.warnings, c.reason.empty() ? std::vector<std::string>{}
                                                    : std::vector<std::string>{expected})
            << c.name;
        const auto [config, printed] = load_capturing(c.path);
        EXPECT_EQ(config, Config{}) << c.name;
        EXPECT_EQ(printed, c.reason.empty() ? "" : expected + "\n") << c.name;
    }
}

TEST_F(ConfigFiles, AFileThatLoadsIsLoaded) {
    const fs::path path = dir_ / "config.toml";
    write_file(path, serialize_config(rich_config()));
    const LoadedConfig loaded = read_config_file(path);
    EXPECT_EQ(loaded.config, rich_config());
    EXPECT_EQ(loaded.state, ConfigFileState::Loaded);
    EXPECT_TRUE(loaded.warnings.empty());
}

TEST_F(ConfigFiles, RequiredKeysAloneLeaveTheRestAtTheirDefaults) {
    const fs::path path = dir_ / "config.toml";
    write_file(path, kRequiredKeys);
    const auto [config, warning] = load_capturing(path);
    EXPECT_EQ(warning, "");
    Config expected;
    expected.freq = 145500000.0;
    expected.sample_rate = 1024000.0;
    expected.device = "driver=test";
    expected.fft_size = 2048;
    expected.color_scheme = ColorScheme::Heat;
    expected.avg_alpha = 0.5f;
    EXPECT_EQ(config, expected);
    // These checks name the default values themselves. The comparison above starts from Config{}
    // and would go along with a changed default without complaint.
    EXPECT_FALSE(config.gain.has_value());
    EXPECT_TRUE(config.bookmarks.empty());
    EXPECT_EQ(config.demod_mode, DemodMode::Off);
    EXPECT_EQ(config.squelch_db, -60.0f);
    EXPECT_EQ(config.volume_db, 0.0f);
    EXPECT_EQ(config.audio_buf_ms, 500u);
    EXPECT_EQ(config.ppm, 0.0);
}

TEST(ConfigText, LenientWhereTheFormatAllows) {
    // Integers for floats, any key order, inline bookmark tables, unknown keys.
    const auto parsed = parse_config(
        "ppm = -3\n"
        "avg_alpha = 0.1\n"
        "unknown_key = [1, \"x\"]\n"
        "color_scheme = \"grayscale\"\n"
        "gain = 40\n"
        "fft_size = 2\n"
        "device = \"\"\n"
        "sample_rate = 2048000\n"
        "freq = 100000000\n"
        "demod_mode = \"wbfm\"\n"
        "squelch_db = -80\n"
        "volume_db = 20\n"
        "bookmarks = [{name = \"n\", freq_hz = 7, note = \"ignored\"}]\n"
        "[future]\nsetting = 1\n");
    // The lines below read through parsed, so the test ends here if the document was refused.
    // Unknown entries sit in three places: at the top level, inside a bookmark and as a table at
    // the end, where they cannot take in a known key. An empty device is accepted, and fft_size,
    // squelch_db and volume_db stand on the ends of their ranges.
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->freq, 100000000.0);
    EXPECT_EQ(parsed->sample_rate, 2048000.0);
    EXPECT_EQ(parsed->gain, std::optional<double>(40.0));
    EXPECT_EQ(parsed->device, "");
    EXPECT_EQ(parsed->fft_size, 2u);
    EXPECT_EQ(parsed->color_scheme, ColorScheme::Grayscale);
    // Compared with 0.1f because the field is a float; the double 0.1 would differ from it.
    EXPECT_EQ(parsed->avg_alpha, 0.1f);
    EXPECT_EQ(parsed->demod_mode, DemodMode::WBFM);
    EXPECT_EQ(parsed->squelch_db, -80.0f);
    EXPECT_EQ(parsed->volume_db, 20.0f);
    EXPECT_EQ(parsed->ppm, -3.0);
    EXPECT_EQ(parsed->bookmarks, (std::vector<Bookmark>{{"n", 7.0}}));
}

// ---------------------------------------------------------------------------
// Path

class EnvironmentGuard {
public:
    // Copies the value, because the pointer from getenv may not outlast a later setenv. A variable
    // that was not set leaves saved_ without a value, which is different from one set to an empty
    // text. The name is kept as a pointer and so has to outlive the guard, as string literals do.
    explicit EnvironmentGuard(const char* name) : name_(name) {
        if (const char* value = std::getenv(name)) saved_ = value;
    }
    // Puts back what the constructor found, removing the variable if it was not there, so a test
    // that ends early on an ASSERT does not leave its environment to the next one.
    ~EnvironmentGuard() {
        if (saved_) {
            ::setenv(name_, saved_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // No value removes the variable, while an empty text sets it to nothing. config_path treats
    // the two differently, so they must not be mixed up.
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

TEST(ConfigPath, FollowsTheEnvironment) {
    EnvironmentGuard xdg("XDG_CONFIG_HOME");
    EnvironmentGuard home("HOME");
    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        fs::path expected;
    };
    // XDG_CONFIG_HOME goes first, then .config under HOME, then .config under /tmp. An empty
    // variable counts as set and gives a relative path: an empty XDG_CONFIG_HOME leads to
    // tidelark/config.toml even though HOME is there. A value that is not valid UTF-8 is passed
    // over as if it were unset, as the last two rows show.
    const Case cases[] = {
        {"/x/conf", "/home/u", "/x/conf/tidelark/config.toml"},
        {"", "/home/u", "tidelark/config.toml"},
        {"rel", std::nullopt, "rel/tidelark/config.toml"},
        {std::nullopt, "/home/u", "/home/u/.config/tidelark/config.toml"},
        {std::nullopt, "", ".config/tidelark/config.toml"},
        {std::nullopt, std::nullopt, "/tmp/.config/tidelark/config.toml"},
        {"/bad\xff", "/home/u", "/home/u/.config/tidelark/config.toml"},
        {std::nullopt, "/bad\xff", "/tmp/.config/tidelark/config.toml"},
    };
    for (const Case& c : cases) {
        // Both variables are set or removed for each row, so nothing carries over from the row
        // before or from the user's own environment.
        xdg.set(c.xdg);
        home.set(c.home);
        EXPECT_EQ(config_path(), c.expected) << c.xdg.value_or("<unset>") << " / " << c.home.value_or("<unset>");
    }
}

TEST_F(ConfigFiles, LoadAndSaveUseTheResolvedPath) {
    EnvironmentGuard xdg("XDG_CONFIG_HOME");
    // Points the default path into the test's directory. Without this, save and load would work on
    // the user's real settings; the guard restores the variable at the end.
    xdg.set(dir_.string());
    save(rich_config());
    EXPECT_TRUE(fs::is_regular_file(dir_ / "tidelark" / "config.toml"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load(), rich_config());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// ---------------------------------------------------------------------------
// Saving

TEST_F(ConfigFiles, SavingThroughASymlinkUpdatesTheTarget) {
    fs::create_directory(dir_ / "real");
    const fs::path target = dir_ / "real" / "settings.toml";
    write_file(target, kDefaultsText);
    fs::create_directory(dir_ / "conf");
    const fs::path link = dir_ / "conf" / "config.toml";
    // The target is relative to the directory of the link, not to the working directory, so the
    // saver has to resolve it from "conf".
    fs::create_symlink("../real/settings.toml", link);

    save_to(link, rich_config());
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(fs::read_symlink(link), "../real/settings.toml");
    EXPECT_EQ(read_file(target), serialize_config(rich_config()));
    EXPECT_EQ(load_from(link), rich_config());
    // One entry means that no temporary file stays behind in the directory of the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "real"), fs::directory_iterator()), 1);
}

TEST_F(ConfigFiles, SavingKeepsPermissionsAndLeavesNoTemporaryFiles) {
    const fs::path path = dir_ / "config.toml";
    write_file(path, kDefaultsText);
    // The file is replaced by a new one on saving, so its old mode has to be carried over
    // deliberately; 0640 would differ from the usual result of the umask.
    fs::permissions(path, fs::perms(0640));
    save_to(path, rich_config());
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
    EXPECT_EQ(entries(), std::vector<std::string>{"config.toml"});

    const fs::path fresh = dir_ / "fresh.toml";
    // With a mask of 027 a file asked for as 0666 ends up as 0640. The mask belongs to the whole
    // process, so it goes back right after the save, before the check.
    const mode_t old_mask = ::umask(027);
    save_to(fresh, Config{});
    ::umask(old_mask);
    EXPECT_EQ(fs::status(fresh).permissions(), fs::perms(0640));
}

TEST_F(ConfigFiles, SavingReplacesTheFileWithOneSyncedBeforeItTakesTheName) {
    const fs::path path = dir_ / "config.toml";
    write_file(path, kDefaultsText);
    fs::create_hard_link(path, dir_ / "reader");  // holds the old file, as a reader would
    // Throws away the syncs recorded so far, so that the two expected below belong to this save
    // alone.
    tidelark::testing::take_synced_paths();
    save_to(path, rich_config());
    EXPECT_EQ(read_file(path), serialize_config(rich_config()));
    // Both names were the same file before the save. Writing in place would have changed this one
    // too; the old text here shows that a new file took over the name.
    EXPECT_EQ(read_file(dir_ / "reader"), kDefaultsText);
    const std::vector<std::string> synced = tidelark::testing::take_synced_paths();
    // The first sync is of the new file, in the same directory but still under another name, so
    // its content is on disk before it replaces the old one. The second is of the directory, which
    // records the change of name. The paths are compared in canonical form, as /tmp may itself be
    // a link.
    ASSERT_EQ(synced.size(), 2u);
    EXPECT_EQ(fs::path(synced[0]).parent_path(), fs::canonical(dir_));
    EXPECT_NE(fs::path(synced[0]).filename(), "config.toml");
    EXPECT_EQ(synced[1], fs::canonical(dir_).string());
}

TEST_F(ConfigFiles, UnknownKeysAreDroppedBySaving) {
    const fs::path path = dir_ / "config.toml";
    write_file(path, std::string(kRequiredKeys) + "colour = \"blue\"\n");
    const Config config = load_from(path);
    save_to(path, config);
    const std::string text = read_file(path);
    EXPECT_EQ(text.find("colour"), std::string::npos);
    // The saved file is longer than the one that was read: it also holds the optional keys that
    // are written at their defaults. The comparison is therefore with the record, not with the
    // first text.
    EXPECT_EQ(text, serialize_config(config));
}

TEST_F(ConfigFiles, RecordsThatWouldNotLoadAgainAreNotWritten) {
    const fs::path path = dir_ / "config.toml";
    struct Case {
        const char* name;
        Config config;
        const char* reason;
    };
    Config small_fft;
    small_fft.fft_size = 1;
    Config huge_fft;
    huge_fft.fft_size = max_fft_size + 1;
    Config endless_freq;
    endless_freq.freq = std::numeric_limits<double>::infinity();
    Config bad_ppm;
    bad_ppm.ppm = -1000000.0;
    Config nul_device;
    // The length of 10 covers eight characters, the NUL and the "b" behind it; without it the
    // string would end at "driver=a".
    nul_device.device = std::string("driver=a\0b", 10);
    Config latin1_name;
    latin1_name.bookmarks = {{"caf\xe9", 1.0}};
    Config too_fast;
    too_fast.fps = 241;
    Config silent_nan;
    silent_nan.volume_db = std::numeric_limits<float>::quiet_NaN();
    Config no_averaging;
    no_averaging.avg_alpha = 0.0f;
    Config no_rate;
    no_rate.sample_rate = 0.0;
    Config endless_gain;
    endless_gain.gain = std::numeric_limits<double>::infinity();
    // The saver applies the reader's rules before it writes, and for the number and device cases
    // with the very wording the reader uses. Bookmarks are counted from 1 in the message.
    const Case cases[] = {
        {"fft_size 1", small_fft, "'fft_size' must be at least 2"},
        {"fft_size beyond the largest", huge_fft, "'fft_size' must be at most 1048576"},
        {"infinite freq", endless_freq, "'freq' must be a finite number of at least 0"},
        {"ppm -1e6", bad_ppm, "'ppm' must be above -1000000"},
        {"NUL in device", nul_device, "'device' must not contain a NUL character"},
        {"invalid UTF-8 name", latin1_name, "name of bookmark 1 is not valid UTF-8"},
        {"fps 241", too_fast, "'fps' must be at most 240"},
        {"volume not a number", silent_nan, "'volume_db' must be a finite number from -40 to 20"},
        {"avg_alpha 0", no_averaging, "'avg_alpha' must be a finite number from 0.05 to 1"},
        {"sample_rate 0", no_rate, "'sample_rate' must be a finite number above 0"},
        {"infinite gain", endless_gain, "'gain' must be a finite number"},
    };
    for (const Case& c : cases) {
        // Starts each case from a good file, so that the same text afterwards shows the refused
        // save did not touch it.
        write_file(path, kDefaultsText);
        ::testing::internal::CaptureStderr();
        save_to(path, c.config);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  std::string("Warning: failed to serialize config: ") + c.reason + "\n")
            << c.name;
        EXPECT_EQ(read_file(path), kDefaultsText) << c.name;
    }
}

// Runs `action` in a child process, after `restrict` has limited it, and gives
// what it printed on stderr.
template <class Restrict, class Action>
std::string output_of_restricted_child(Restrict restrict, Action action) {
    // Lower user ids, file size limits and ignored signals could not all be undone in the test
    // process, hence the child. It works on a copy of the memory: variables changed by the action
    // do not change here, and a failed EXPECT inside it would not reach the test's result. What
    // the child has to tell must go through stderr.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipe_fds[1], STDERR_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        // Comes after stderr has been moved to the pipe. If the limits cannot be set, the action
        // must not run without them; exit code 2 turns into the failure mark below.
        if (!restrict()) ::_exit(2);
        // The child leaves with _exit right after this, which skips the exit handlers and buffers
        // inherited from the test program.
        action();
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string output;
    char buffer[256];
    // Reads until the end of the stream, which comes because the parent has closed its own writing
    // end above. The pipe is emptied before waitpid, since a child with much to say would block on
    // a full pipe while the parent waited for it.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that crashed or could not be restricted adds this mark, so a comparison with the
    // expected warning fails even if the warning itself was printed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) output += "<child failed>";
    return output;
}

// save_to in such a child.
template <class Restrict>
std::string save_in_restricted_child(const fs::path& path, const Config& config, Restrict restrict) {
    // The references stay valid because the child runs the action while this call is still in
    // progress, on its copy of the caller's memory.
    return output_of_restricted_child(restrict, [&] { save_to(path, config); });
}

// Root reads and writes whatever it likes: the child drops to an ordinary user.
bool as_ordinary_user() { return ::geteuid() != 0 || (::setgid(65534) == 0 && ::setuid(65534) == 0); }

TEST_F(ConfigFiles, SavingIntoAReadOnlyDirectoryKeepsTheOldFile) {
    const fs::path locked = dir_ / "locked";
    fs::create_directory(locked);
    const fs::path path = locked / "config.toml";
    write_file(path, kDefaultsText);
    fs::permissions(path, fs::perms(0666));  // only the directory is locked
    fs::permissions(locked, fs::perms(0555));

    // Root ignores directory permissions, so the child drops to an ordinary user.
    const std::string output = save_in_restricted_child(path, rich_config(), [] {
        // The group has to be dropped first: after setuid the process no longer has the right to
        // change it.
        return ::geteuid() != 0 || (::setgid(65534) == 0 && ::setuid(65534) == 0);
    });
    EXPECT_EQ(output, "Warning: failed to write config: Permission denied\n");
    // The file itself can be written by everyone, so the old text shows that the saver does not
    // fall back to writing in place when it cannot create its new file.
    EXPECT_EQ(read_file(path), kDefaultsText);
    EXPECT_EQ(std::distance(fs::directory_iterator(locked), fs::directory_iterator()), 1);
}

TEST_F(ConfigFiles, AWriteCutShortKeepsTheOldFileAndLeavesNoTemporary) {
    const fs::path path = dir_ / "config.toml";
    write_file(path, kDefaultsText);
    // A file size limit makes the write fail halfway, as a full disk would.
    const std::string output = save_in_restricted_child(path, rich_config(), [] {
        // 100 bytes is less than the text of rich_config, so the write breaks off partway.
        // Crossing the limit raises SIGXFSZ, which kills the process by default; with the signal
        // ignored, the write returns "File too large" instead. The pipe behind stderr is not a
        // regular file, so the limit does not stop the warning.
        const rlimit limit{100, 100};
        return std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    });
    EXPECT_EQ(output, "Warning: failed to write config: File too large\n");
    EXPECT_EQ(read_file(path), kDefaultsText);
    EXPECT_EQ(entries(), std::vector<std::string>{"config.toml"});
}

TEST_F(ConfigFiles, SavingBelowAFileReportsTheSystemError) {
    // The parent of the path is a regular file, so the directory cannot be created, and the
    // system's own text for that ends the warning.
    write_file(dir_ / "plain", "x");
    ::testing::internal::CaptureStderr();
    save_to(dir_ / "plain" / "config.toml", Config{});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Warning: failed to write config: Not a directory\n");
}

// ---------------------------------------------------------------------------
// A file that failed to load is never overwritten without being kept

TEST_F(ConfigFiles, ABrokenFileIsKeptAsideOnceBeforeTheFirstSave) {
    struct Case {
        std::string name;
        std::string text;
        int names_taken;  // config.toml.broken, .broken.1, ... already there
    };
    const std::string bookmarks = "\n[[bookmarks]]\nname = \"Tower\"\nfreq_hz = 118100000.0\n";
    // Three ways to be unusable, with 0, 1 and 2 names already taken, so the kept copies are
    // expected as .broken, .broken.1 and .broken.2. The length 13 for the garbage keeps its
    // leading NUL and takes in the one at the end of the literal.
    const Case cases[] = {
        {"typo", without_key(kRequiredKeys, "avg_alpha") + "avg_alpha = 0.5.5\n" + bookmarks, 0},
        {"invalid UTF-8", std::string(kRequiredKeys) + bookmarks + "# caf\xe9\n", 1},
        {"binary garbage", std::string("\0\x01\xff\xfe garbage", 13), 2},
    };
    const fs::path path = dir_ / "config.toml";
    for (const Case& c : cases) {
        // Clears what the case before left behind; an old .broken file would take a name and shift
        // the number expected here.
        for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
        write_file(path, c.text);
        std::vector<std::string> others;
        for (int n = 0; n < c.names_taken; ++n) {
            // The first name has no number: n = 0 gives config.toml.broken and n = 1 gives
            // config.toml.broken.1.
            const std::string name = "config.toml.broken" + (n == 0 ? std::string() : "." + std::to_string(n));
            others.push_back(name);
            write_file(dir_ / name, "other " + name);
        }
        LoadedConfig loaded = read_config_file(path);
        ASSERT_EQ(loaded.state, ConfigFileState::Unusable) << c.name;
        ASSERT_EQ(loaded.warnings.size(), 1u) << c.name;

        const fs::path kept = dir_ / ("config.toml.broken" +
                                      (c.names_taken == 0 ? std::string() : "." + std::to_string(c.names_taken)));
        ::testing::internal::CaptureStderr();
        // The state is passed as a variable that the call changes. Unusable makes it move the old
        // file aside first, and after a successful save it is Loaded, which is what keeps the
        // second save below from setting aside a good file.
        save_keeping(path, loaded.state, rich_config());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "Warning: config " + path.string() + " could not be used; kept it as " + kept.string() + "\n")
            << c.name;
        EXPECT_EQ(read_file(kept), c.text) << c.name;
        for (const std::string& name : others) EXPECT_EQ(read_file(dir_ / name), "other " + name) << c.name;
        EXPECT_EQ(load_from(path), rich_config()) << c.name;
        EXPECT_EQ(loaded.state, ConfigFileState::Loaded) << c.name;

        // The next save replaces the file it wrote itself, silently.
        ::testing::internal::CaptureStderr();
        save_keeping(path, loaded.state, Config{});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
        EXPECT_EQ(read_file(path), kDefaultsText) << c.name;
        // The config, the one kept copy and the files that were there before: the second save
        // added nothing.
        EXPECT_EQ(entries().size(), 2u + others.size()) << c.name;
    }
}

TEST_F(ConfigFiles, TheFileBehindALinkIsKeptAndTheLinkStays) {
    fs::create_directory(dir_ / "real");
    const fs::path target = dir_ / "real" / "settings.toml";
    write_file(target, "freq = 0.5.5\n");
    const fs::path link = dir_ / "config.toml";
    fs::create_symlink("real/settings.toml", link);
    LoadedConfig loaded = read_config_file(link);
    ASSERT_EQ(loaded.state, ConfigFileState::Unusable);
    ::testing::internal::CaptureStderr();
    save_keeping(link, loaded.state, rich_config());
    // The copy is put next to the target, as settings.toml.broken, and not next to the link, and
    // the message names that place.
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("kept it as " + target.string() + ".broken\n"),
              std::string::npos);
    EXPECT_EQ(read_file(target.string() + ".broken"), "freq = 0.5.5\n");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(load_from(link), rich_config());
}

TEST_F(ConfigFiles, ABrokenFileThatCannotBeKeptIsNotOverwritten) {
    const fs::path locked = dir_ / "locked";
    fs::create_directory(locked);
    const fs::path path = locked / "config.toml";
    write_file(path, "avg_alpha = 0.5.5\n");
    fs::permissions(path, fs::perms(0666));  // writable in place, but the directory is locked
    fs::permissions(locked, fs::perms(0555));
    const std::string output = output_of_restricted_child(as_ordinary_user, [&] {
        // The state is kept between the two calls. A refused save has to leave it Unusable; if it
        // became Loaded, the second call would no longer try to keep the file and would print
        // another message.
        ConfigFileState state = read_config_file(path).state;
        save_keeping(path, state, rich_config());
        save_keeping(path, state, rich_config());  // tries again, and again refuses
    });
    const std::string refusal =
        "Warning: failed to write config: cannot keep " + path.string() + " before replacing it: Permission denied\n";
    EXPECT_EQ(output, refusal + refusal);
    EXPECT_EQ(read_file(path), "avg_alpha = 0.5.5\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(locked), fs::directory_iterator()), 1);
}

TEST_F(ConfigFiles, AnUnreadableFileWarnsAndIsKeptAside) {
    const fs::path shared = dir_ / "shared";
    fs::create_directory(shared);
    // Moving a file aside needs write access to its directory, not to the file. Opening the
    // directory to everyone lets the ordinary user do that with a file it cannot read.
    fs::permissions(shared, fs::perms(0777));
    const fs::path path = shared / "config.toml";
    write_file(path, serialize_config(rich_config()));
    fs::permissions(path, fs::perms(0600));  // root's: the ordinary user cannot read it
    const std::string output = output_of_restricted_child(as_ordinary_user, [&] {
        LoadedConfig loaded = read_config_file(path);
        // read_config_file returns its warnings without printing them, so the child does it here
        // to get them into the compared output.
        for (const std::string& warning : loaded.warnings) std::fprintf(stderr, "%s\n", warning.c_str());
        // Stands in for an assertion, which would be lost in the child: the extra line makes the
        // comparison of the output fail.
        if (loaded.state != ConfigFileState::Unusable || !(loaded.config == Config{})) std::fputs("loaded!\n", stderr);
        save_keeping(path, loaded.state, Config{});
    });
    EXPECT_EQ(output, "Warning: failed to read config (" + path.string() +
                          ": Permission denied), using defaults\n"
                          "Warning: config " + path.string() + " could not be used; kept it as " + path.string() +
                          ".broken\n");
    // The content survives unread: the copy still holds the full record, although the child could
    // not look at it.
    EXPECT_EQ(read_file(path.string() + ".broken"), serialize_config(rich_config()));
    EXPECT_EQ(read_file(path), kDefaultsText);
}

TEST_F(ConfigFiles, AFifoIsNeitherOpenedNorReplaced) {
    const fs::path fifo = dir_ / "config.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A writer waiting in open(): any reader opening the FIFO would let it through.
    const pid_t writer = ::fork();
    if (writer == 0) {
        // Blocks until somebody opens the other end for reading. Whether this child is still alive
        // later therefore tells whether the FIFO was opened.
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        ::_exit(fd >= 0 ? 0 : 1);
    }
    ::usleep(100000);  // the writer is in open() by now

    LoadedConfig loaded = read_config_file(fifo);
    EXPECT_EQ(loaded.state, ConfigFileState::NotRegular);
    EXPECT_EQ(loaded.config, Config{});
    ::testing::internal::CaptureStderr();
    save_keeping(fifo, loaded.state, rich_config());
    save_to(fifo, rich_config());
    // Both ways of saving refuse with the same text. save_to is not given a state, so it has to
    // find out for itself that the path is not a regular file.
    const std::string refusal = "Warning: failed to write config: " + fifo.string() + " is not a regular file\n";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), refusal + refusal);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    EXPECT_EQ(entries(), std::vector<std::string>{"config.toml"});

    ::usleep(100000);
    int status = 0;
    // With WNOHANG the result is 0 while the child is still running, that is, still waiting in
    // open. The pause before it gives a writer that was let through the time to exit, which would
    // show as its process id. The child is then killed and collected, so that it does not outlive
    // the test.
    EXPECT_EQ(::waitpid(writer, &status, WNOHANG), 0) << "the FIFO was opened for reading";
    ::kill(writer, SIGKILL);
    ::waitpid(writer, &status, 0);
}

// ---------------------------------------------------------------------------
// Rig control and UDP audio keys: absent from a file written from the defaults

TEST_F(ConfigFiles, InteropKeysAreWrittenOnlyWhenSetAndReadBack) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*set)(Config&);
        const char* lines;  // what follows the ppm line
    };
    // The two address keys differ in form: rigctl_bind holds a bare address, so IPv6 is "::1",
    // while udp_audio carries a port behind a colon and needs brackets, "[::1]:7355".
    const Case cases[] = {
        {"nothing set", [](Config&) {}, ""},
        {"port", [](Config& c) { c.rigctl_port = 4532; }, "rigctl_port = 4532\n"},
        {"highest port", [](Config& c) { c.rigctl_port = 65535; }, "rigctl_port = 65535\n"},
        {"bind", [](Config& c) { c.rigctl_bind = "0.0.0.0"; }, "rigctl_bind = \"0.0.0.0\"\n"},
        {"IPv6 bind", [](Config& c) { c.rigctl_bind = "::1"; }, "rigctl_bind = \"::1\"\n"},
        {"udp audio", [](Config& c) { c.udp_audio = "127.0.0.1:7355"; }, "udp_audio = \"127.0.0.1:7355\"\n"},
        {"udp audio by name", [](Config& c) { c.udp_audio = "decoder.local:7355"; },
         "udp_audio = \"decoder.local:7355\"\n"},
        {"udp audio to IPv6", [](Config& c) { c.udp_audio = "[::1]:7355"; }, "udp_audio = \"[::1]:7355\"\n"},
        {"mono", [](Config& c) { c.udp_audio_mono = true; }, "udp_audio_mono = true\n"},
        {"all four",
         [](Config& c) {
             c.rigctl_port = 4532;
             c.rigctl_bind = "192.168.1.10";
             c.udp_audio = "192.168.1.255:7355";
             c.udp_audio_mono = true;
         },
         "rigctl_port = 4532\nrigctl_bind = \"192.168.1.10\"\nudp_audio = \"192.168.1.255:7355\"\n"
         "udp_audio_mono = true\n"},
    };
    for (const Case& c : cases) {
        Config config;
        c.set(config);
        // Compares the whole text, so a key that is at its default and still gets written fails
        // the case along with a wrong order.
        EXPECT_EQ(serialize_config(config), std::string(kDefaultsText) + c.lines) << c.name;
        const fs::path path = dir_ / "config.toml";
        save_to(path, config);
        const auto [loaded, warnings] = load_capturing(path);
        EXPECT_EQ(loaded, config) << c.name;
        EXPECT_EQ(warnings, "") << c.name;
    }
    // Bookmarks still follow every plain key.
    Config marked;
    marked.rigctl_port = 4532;
    marked.bookmarks = {{"a", 1.0}};
    const std::string text = serialize_config(marked);
    EXPECT_LT(text.find("rigctl_port"), text.find("[[bookmarks]]")) << text;
}

TEST_F(ConfigFiles, BadInteropValuesMakeTheFileBroken) {
    const std::string base = kRequiredKeys;
    const std::pair<std::string, std::string> cases[] = {
        {"rigctl_port = -1", "'rigctl_port' must be a non-negative integer"},
        {"rigctl_port = 65536", "'rigctl_port' must be at most 65535"},
        {"rigctl_port = 4532.0", "'rigctl_port' must be a non-negative integer"},
        {"rigctl_port = \"4532\"", "'rigctl_port' must be a non-negative integer"},
        {"rigctl_bind = \"localhost\"", "'rigctl_bind' must be a numeric IPv4 or IPv6 address"},
        {"rigctl_bind = \"127.0.0.1.1\"", "'rigctl_bind' must be a numeric IPv4 or IPv6 address"},
        {"rigctl_bind = \"\"", "'rigctl_bind' must be a numeric IPv4 or IPv6 address"},
        {"rigctl_bind = \"127.0.0.1\\u0000x\"", "'rigctl_bind' must be a numeric IPv4 or IPv6 address"},
        {"rigctl_bind = 127", "'rigctl_bind' must be a string"},
        {"udp_audio = \"127.0.0.1\"", "'udp_audio' must be HOST:PORT (':PORT' is missing)"},
        {"udp_audio = \"\"", "'udp_audio' must be HOST:PORT"},
        {"udp_audio = \":7355\"", "the host is missing"},
        {"udp_audio = \"host:0\"", "the port must be a number from 1 to 65535"},
        {"udp_audio = \"host:65536\"", "the port must be a number from 1 to 65535"},
        {"udp_audio = \"host:+80\"", "the port must be a number from 1 to 65535"},
        {"udp_audio = \"host:\"", "the port must be a number from 1 to 65535"},
        {"udp_audio = \"::1:7355\"", "an IPv6 address goes in brackets"},
        {"udp_audio = \"[::1]7355\"", "':PORT' must follow the address"},
        {"udp_audio = \"[::1:7355\"", "'[' without ']'"},
        {"udp_audio = \"a host:7355\"", "the host contains a space or a control character"},
        {"udp_audio = \"host\\u001b[2J:7355\"", "the host contains a space or a control character"},
        {"udp_audio = 7355", "'udp_audio' must be a string"},
        {"udp_audio_mono = \"yes\"", "'udp_audio_mono' must be true or false"},
        {"udp_audio_mono = 1", "'udp_audio_mono' must be true or false"},
    };
    const fs::path path = dir_ / "config.toml";
    for (const auto& [line, description] : cases) {
        write_file(path, base + line + "\n");
        const auto [config, warning] = load_capturing(path);
        EXPECT_EQ(config, Config{}) << line;
        EXPECT_EQ(warning.rfind(kWarningStart, 0), 0u) << line << ": " << warning;
        EXPECT_NE(warning.find(description), std::string::npos) << line << ": " << warning;
        EXPECT_EQ(warning.find('\x1b'), std::string::npos) << line;
    }
}

TEST_F(ConfigFiles, InteropValuesThatWouldNotLoadAgainAreNotWritten) {
    const fs::path path = dir_ / "config.toml";
    Config named_bind;
    named_bind.rigctl_bind = "localhost";
    Config portless;
    portless.udp_audio = "localhost";
    // Walks over copies of the two records, both with a value the reader would refuse. Here the
    // start of the message is enough; the wording of the reasons is covered by the test for
    // reading them.
    for (const Config& config : {named_bind, portless}) {
        write_file(path, kDefaultsText);
        ::testing::internal::CaptureStderr();
        save_to(path, config);
        EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("Warning: failed to serialize config: ", 0), 0u);
        EXPECT_EQ(read_file(path), kDefaultsText);
    }
}

}  // namespace
}  // namespace tidelark
