// Replays the fuzzers' seed corpus and every input that once made a fuzzer
// fail (tests/fuzz_corpus/regressions/<target>/) through the very property
// checks the fuzzers run (fuzz/checks.hpp), in the normal build.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "../fuzz/checks.hpp"

namespace {

namespace fs = std::filesystem;
using tidelark::fuzz::Bytes;
using tidelark::fuzz::Verdict;

struct Target {
    const char* name;
    Verdict (*check)(Bytes);
};

// Names the parameter in test listings instead of its bytes.
void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

const Target kTargets[] = {
    {"config", tidelark::fuzz::check_config},
    {"config_write", tidelark::fuzz::check_config_record},
    {"device_args", tidelark::fuzz::check_device_args},
    {"text", tidelark::fuzz::check_text},
    {"tui_text", tidelark::fuzz::check_tui_text},
    {"keys", tidelark::fuzz::check_key_sequence},
    {"rig_lines", tidelark::fuzz::check_rig_lines},
};

const fs::path kCorpus = fs::path(TIDELARK_SOURCE_DIR) / "tests" / "fuzz_corpus";

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Inputs of faults that are not mended yet ("<target>/<file>", listed in
// regressions/open_faults.txt, which bench/run_fuzz.sh reads too). The general
// replay skips them; each has a DISABLED_ test below until its fix lands.
std::set<std::string> open_faults() {
    std::set<std::string> names;
    std::ifstream in(kCorpus / "regressions" / "open_faults.txt");
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.front() != '#') names.insert(line);
    }
    return names;
}

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> files;
    if (!fs::is_directory(dir)) return files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

Verdict replay(const Target& target, const fs::path& file) {
    const std::vector<std::uint8_t> bytes = read_bytes(file);
    return target.check(Bytes(bytes.data(), bytes.size()));
}

const Target& target_named(std::string_view name) {
    return *std::find_if(std::begin(kTargets), std::end(kTargets), [&](const Target& t) { return t.name == name; });
}

class FuzzCorpus : public testing::TestWithParam<Target> {};

TEST_P(FuzzCorpus, SeedsAndFoundFaultsHoldEveryProperty) {
    const Target& target = GetParam();
    const std::vector<fs::path> seeds = files_in(kCorpus / target.name);
    ASSERT_FALSE(seeds.empty()) << "no seeds in " << (kCorpus / target.name);
    const std::set<std::string> open = open_faults();
    std::vector<fs::path> inputs = seeds;
    for (const fs::path& file : files_in(kCorpus / "regressions" / target.name)) {
        if (!open.count(std::string(target.name) + "/" + file.filename().string())) inputs.push_back(file);
    }
    for (const fs::path& file : inputs) {
        EXPECT_EQ(replay(target, file), "") << file;
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

// A configuration seed that does not parse would pass the round-trip check
// without testing it.
TEST(FuzzCorpus, EveryConfigurationSeedParses) {
    for (const fs::path& file : files_in(kCorpus / "config")) {
        const std::vector<std::uint8_t> bytes = read_bytes(file);
        auto parsed = tidelark::parse_config(tidelark::fuzz::as_text(Bytes(bytes.data(), bytes.size())));
        EXPECT_TRUE(parsed.ok()) << file << ": " << (parsed ? "" : parsed.error());
    }
}

// The checks' own yardsticks, so a fault in them cannot hide one in the code.
TEST(FuzzChecks, StrictUtf8DecoderRejectsWhatRfc3629Forbids) {
    using tidelark::fuzz::detail::is_valid_utf8;
    struct Case {
        std::string_view bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"ascii", true},
        {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", true},
        {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
        {"\xc0\xaf", false},          // overlong '/'
        {"\xe0\x80\xaf", false},      // overlong, three bytes
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xe2\x82", false},          // truncated
        {"\x80", false},              // lone continuation
        {"\xff", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << tidelark::fuzz::detail::escaped(c.bytes);
}

TEST(FuzzChecks, ConfigComparisonIsBitwiseButTakesAnyNanAsEqual) {
    using tidelark::fuzz::detail::config_difference;
    tidelark::Config a;
    tidelark::Config b;
    EXPECT_EQ(config_difference(a, b), "");
    b.volume_db = -0.0f;
    EXPECT_EQ(config_difference(a, b), "volume_db");
    a.ppm = std::numeric_limits<double>::quiet_NaN();
    b = a;
    b.ppm = -std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(config_difference(a, b), "");
    b.bookmarks.push_back({"x", 1.0});
    EXPECT_EQ(config_difference(a, b), "bookmarks (count)");
}

TEST(FuzzChecks, KeyBytesDecodeIntoStartAndKeys) {
    using tidelark::tui::KeyCode;
    using tidelark::tui::Modifiers;
    // Rate index 1, two bookmarks, WBFM; swapped gain range, manual gain;
    // then 'f' from the table and a raw Ctrl+Shift 'c' event.
    const std::uint8_t bytes[] = {1 | (2 << 3) | (3 << 5), 3 | 4, 30, 0xE5, 0, 0, 0, 'c'};
    const tidelark::fuzz::KeyScenario s = tidelark::fuzz::decode_key_scenario(Bytes(bytes, sizeof bytes));
    EXPECT_EQ(s.config.sample_rate, 2048000.0);
    EXPECT_EQ(s.config.bookmarks.size(), 2u);
    EXPECT_EQ(s.config.demod_mode, tidelark::DemodMode::WBFM);
    EXPECT_EQ(s.gain_range.min_db, 60.0);
    EXPECT_EQ(s.config.gain, 20.0);
    ASSERT_EQ(s.keys.size(), 2u);
    EXPECT_EQ(s.keys[0], (tidelark::tui::KeyEvent{KeyCode::Char, U'f', Modifiers::None}));
    EXPECT_EQ(s.keys[1], (tidelark::tui::KeyEvent{KeyCode::Char, U'c', Modifiers::Shift | Modifiers::Control}));
}

// Open fault: parse_config accepts `ppm = nan`, although the record promises a
// ppm above -1000000 (the floor test `ppm <= -1000000` is false for NaN); every
// hardware frequency sent to the radio would then be NaN. Enable once fixed.
TEST(FuzzRegressions, ConfigRejectsNanPpm) {
    const fs::path file = kCorpus / "regressions" / "config" / "ppm_nan.toml";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(replay(target_named("config"), file), "");
}

}  // namespace
