// The manual page and the bash completion, held against the program's own
// tables: the options of the parser that prints --help, the key overview the
// `?` key draws, and the keys the configuration writer puts in a file. A key
// or option added to the program without a word in docs/tidelark.1 or
// completion/tidelark fails here, naming it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "process.hpp"
#include "sdr/device.hpp"
#include "ui/key_overview.hpp"

using tidelark::testing::run_process;
namespace fs = std::filesystem;

namespace {

const fs::path kSource = fs::path(TIDELARK_SOURCE_DIR);
const fs::path kManPage = kSource / "docs" / "tidelark.1";
const fs::path kCompletion = kSource / "completion" / "tidelark";

std::string read_file(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string joined(const std::set<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : " ") + item;
    return text;
}

std::set<std::string> missing_from(const std::set<std::string>& wanted, const std::set<std::string>& present) {
    std::set<std::string> missing;
    for (const std::string& item : wanted) {
        if (!present.contains(item)) missing.insert(item);
    }
    return missing;
}

// ---------------------------------------------------------------------------
// Reading the page back as a reader sees it: the words set in bold in the tag
// of each .TP entry, which is where the page names keys, options and
// configuration keys. Running text may mention them too, but only a tag
// counts as describing one.

// One roff glyph escape as it renders; unknown ones keep their name, so they
// cannot pass for a key by accident.
std::string glyph(const std::string& name) {
    static const std::vector<std::pair<std::string, std::string>> kGlyphs = {
        {"<-", "←"}, {"->", "→"}, {"ua", "↑"}, {"da", "↓"}, {"mu", "×"}, {"dq", "\""}, {"aq", "'"}, {"mi", "-"},
    };
    for (const auto& [from, to] : kGlyphs) {
        if (from == name) return to;
    }
    return "\\(" + name;
}

// Splits a macro line's arguments as roff does: by spaces, with double quotes
// holding an argument's spaces.
std::vector<std::string> macro_arguments(const std::string& text) {
    std::vector<std::string> arguments;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && text[at] == ' ') ++at;
        if (at == text.size()) break;
        std::string argument;
        if (text[at] == '"') {
            ++at;
            while (at < text.size() && text[at] != '"') argument += text[at++];
            ++at;
        } else {
            while (at < text.size() && text[at] != ' ') argument += text[at++];
        }
        arguments.push_back(argument);
    }
    return arguments;
}

// Appends the rendered text of `text` to `spans`, each run of bold text a span
// of its own; `bold` is the font the text starts in and is left at the font
// it ends in.
void bold_runs(const std::string& text, bool& bold, std::vector<std::string>& spans) {
    std::string run;
    const auto flush = [&] {
        if (bold && !run.empty()) spans.push_back(run);
        run.clear();
    };
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\\' || at + 1 == text.size()) {
            run += text[at];
            continue;
        }
        const char escape = text[++at];
        if (escape == 'f' && at + 1 < text.size()) {
            flush();
            bold = text[++at] == 'B';
        } else if (escape == '(' && at + 2 < text.size()) {
            run += glyph(text.substr(at + 1, 2));
            at += 2;
        } else if (escape == '-') {
            run += '-';
        } else if (escape == 'e') {
            run += '\\';
        } else if (escape == ' ') {
            run += ' ';
        } else if (escape != '&' && escape != '%') {
            run += '\\';
            run += escape;
        }
    }
    flush();
}

// The bold words of one line of the page: a text line by its font escapes, a
// .B line wholly, .BR and .RB alternately.
std::vector<std::string> bold_words(const std::string& line) {
    std::vector<std::string> spans;
    bool bold = false;
    if (line.empty() || line[0] != '.') {
        bold_runs(line, bold, spans);
    } else {
        const std::size_t space = line.find(' ');
        const std::string macro = line.substr(1, space == std::string::npos ? std::string::npos : space - 1);
        const std::vector<std::string> arguments =
            macro_arguments(space == std::string::npos ? std::string() : line.substr(space + 1));
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            bold = macro == "B" || (macro == "BR" && i % 2 == 0) || (macro == "RB" && i % 2 == 1);
            bold_runs(arguments[i], bold, spans);
        }
    }
    std::vector<std::string> words;
    for (const std::string& span : spans) {
        std::istringstream in(span);
        for (std::string word; in >> word;) words.push_back(word);
    }
    return words;
}

// The lines under `.SH name` (or `.SS name`) up to the next heading of that
// level or above; empty when there is no such heading.
std::vector<std::string> part(const std::vector<std::string>& lines, const std::string& level,
                              const std::string& name) {
    const auto heading = [](const std::string& line, const std::string& macro) {
        return line.rfind(macro + " ", 0) == 0 || line == macro;
    };
    const auto title = [](const std::string& line) {
        const std::vector<std::string> words = macro_arguments(line.substr(line.find(' ') + 1));
        std::string text;
        for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
        return text;
    };
    std::vector<std::string> found;
    bool inside = false;
    for (const std::string& line : lines) {
        const bool ends = heading(line, ".SH") || heading(line, level);
        if (inside && ends) break;
        if (inside) found.push_back(line);
        if (heading(line, level) && title(line) == name) inside = true;
    }
    return found;
}

// Every bold word in the tags (the lines after .TP and .TQ) of these lines.
std::set<std::string> tag_words(const std::vector<std::string>& lines) {
    std::set<std::string> words;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i] != ".TP" && lines[i] != ".TQ") continue;
        for (const std::string& word : bold_words(lines[i + 1])) words.insert(word);
    }
    return words;
}

std::vector<std::string> man_lines() {
    const std::string text = read_file(kManPage);
    EXPECT_FALSE(text.empty()) << kManPage << " is missing or empty";
    return lines_of(text);
}

// ---------------------------------------------------------------------------
// What the program itself says.

std::string help_text() {
    std::ostringstream out;
    std::ostringstream err;
    const char* const argv[] = {"tidelark", "--help"};
    const tidelark::CliParse parsed = tidelark::parse_cli(2, argv, out, err);
    EXPECT_FALSE(parsed.cli.has_value());
    EXPECT_EQ(parsed.exit_status, 0);
    return out.str();
}

// Every option name in a text: -x and --long-name.
std::set<std::string> option_names(const std::string& text) {
    static const std::regex kOption(R"((^|[\s,\[])(--?[A-Za-z][A-Za-z0-9-]*))");
    std::set<std::string> names;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kOption); it != std::sregex_iterator(); ++it) {
        names.insert((*it)[2].str());
    }
    return names;
}

std::set<std::string> help_options() {
    const std::set<std::string> names = option_names(help_text());
    // The parser's own entries: if these are not found, the help's format
    // changed and the comparison below would prove nothing.
    EXPECT_TRUE(names.contains("--help") && names.contains("-h")) << help_text();
    return names;
}

// A record with every key that has a default set away from it, so the writer
// puts every key it knows into the file.
tidelark::Config every_key_set() {
    using namespace tidelark;
    Config config;
    config.freq = 145800000.0;
    config.sample_rate = 1000000.0;
    config.gain = 20.0;
    config.device = "driver=synth";
    config.fft_size = 2048;
    config.color_scheme = ColorScheme::Heat;
    config.avg_alpha = 0.5f;
    Bookmark tower("Tower", 118700000.0, DemodMode::AM, 8000.0f);
    tower.priority = true;
    config.bookmarks = {tower};
    config.demod_mode = DemodMode::FM;
    config.squelch_db = -40.0f;
    config.volume_db = -6.0f;
    config.audio_buf_ms = 250;
    config.ppm = 1.5;
    config.fps = 20;
    config.rigctl_port = 4532;
    config.rigctl_bind = "0.0.0.0";
    config.udp_audio = "127.0.0.1:7355";
    config.udp_audio_mono = true;
    config.mouse = false;
    config.deemphasis_us = 50;
    config.converter_hz = -125000000.0;
    config.iq_correction = true;
    config.channel.agc = AgcSpeed::Slow;
    config.channel.cw_pitch_hz = 650.0f;
    config.channel.notch = true;
    config.channel.notch_hz = 1200.0f;
    config.channel.auto_notch = true;
    config.channel.noise_blanker = true;
    config.channel.tone_squelch = true;
    config.channel.ctcss_tenth_hz = 885;
    config.scan_ranges = {ScanRange{446006250.0, 446193750.0, 12500.0, DemodMode::FM, 12500.0f}};
    config.scan_settle_ms = 40;
    config.scan_hang_ms = 500;
    config.wav_split = WavSplit::Transmission;
    config.record_hang_ms = 2000;
    config.activity_log = "activity.jsonl";
    config.radio_lost_s = 10;
    config.iq_format = IqFormat::Ci16;
    config.antenna = "Hi-Z";
    config.rf_bandwidth_hz = 1536000.0;
    config.gains = {{"LNA", 16.0}};
    config.device_settings = {{"biastee", "true"}};
    return config;
}

// The keys of a written configuration as its text names them: plain keys,
// the headers of tables ("[device_settings]", "[[bookmarks]]") and the keys
// of the array tables. The entries of [device_settings] and of the inline
// gains table are the radio's own names, not the program's keys.
std::set<std::string> written_keys(const std::string& toml) {
    static const std::regex kArrayHeader(R"(^\[\[([A-Za-z0-9_]+)\]\]$)");
    static const std::regex kTableHeader(R"(^\[([A-Za-z0-9_]+)\]$)");
    static const std::regex kKey(R"(^([A-Za-z0-9_]+) = )");
    std::set<std::string> keys;
    bool radio_names = false;
    for (const std::string& line : lines_of(toml)) {
        std::smatch match;
        if (std::regex_match(line, match, kArrayHeader)) {
            keys.insert(line);
            radio_names = false;
        } else if (std::regex_match(line, match, kTableHeader)) {
            keys.insert(line);
            radio_names = true;
        } else if (!radio_names && std::regex_search(line, match, kKey)) {
            keys.insert(match[1].str());
        }
    }
    return keys;
}

std::set<std::string> configuration_keys() {
    const tidelark::Config full = every_key_set();
    const std::string text = tidelark::serialize_config(full);
    // The record must read back as written, or the writer left something out
    // and some key would be missed here.
    const auto read_back = tidelark::parse_config(text);
    EXPECT_TRUE(read_back.ok()) << (read_back.ok() ? "" : read_back.error()) << "\n" << text;
    if (read_back.ok()) {
        EXPECT_TRUE(read_back.value() == full) << text;
    }
    // The defaults write `bookmarks = []`, which a record with bookmarks does not.
    std::set<std::string> keys = written_keys(text);
    for (const std::string& key : written_keys(tidelark::serialize_config(tidelark::Config{}))) keys.insert(key);
    return keys;
}

// ---------------------------------------------------------------------------

TEST(ManPage, NamesEveryOptionOfTheHelp) {
    const std::set<std::string> described = tag_words(part(man_lines(), ".SH", "OPTIONS"));
    const std::set<std::string> missing = missing_from(help_options(), described);
    EXPECT_TRUE(missing.empty()) << "options of --help without an entry under OPTIONS: " << joined(missing);
}

TEST(ManPage, NamesEveryKeyOfTheOverviewInItsGroup) {
    const std::vector<std::string> keys_section = part(man_lines(), ".SH", "KEYS");
    ASSERT_FALSE(keys_section.empty()) << "no KEYS section";
    std::set<std::string> missing;
    for (const tidelark::KeyHelpGroup& group : tidelark::key_overview()) {
        const std::string title(group.title);
        const std::vector<std::string> subsection = part(keys_section, ".SS", title);
        const std::set<std::string> described = tag_words(subsection);
        if (subsection.empty()) missing.insert("(no subsection \"" + title + "\")");
        for (const tidelark::KeyHelp& entry : group.entries) {
            std::istringstream keys{std::string(entry.keys)};
            for (std::string key; keys >> key;) {
                if (!described.contains(key)) missing.insert(title + ": " + key);
            }
        }
    }
    EXPECT_TRUE(missing.empty()) << "keys of the ? overview without an entry under KEYS:\n  " << [&] {
        std::string text;
        for (const std::string& item : missing) text += item + "\n  ";
        return text;
    }();
}

TEST(ManPage, NamesEveryConfigurationKey) {
    const std::set<std::string> keys = configuration_keys();
    // Keys every file has, and ones written only when set, array tables and
    // the radio's own settings: an extraction missing any kind proves nothing.
    for (const char* sample : {"freq", "gains", "ctcss_hz", "[[bookmarks]]", "priority", "[device_settings]"}) {
        EXPECT_TRUE(keys.contains(sample)) << sample << " not found in the written configuration";
    }
    EXPECT_FALSE(keys.contains("biastee") || keys.contains("LNA")) << "radio names taken for keys";
    const std::set<std::string> described = tag_words(part(man_lines(), ".SH", "CONFIGURATION"));
    const std::set<std::string> missing = missing_from(keys, described);
    EXPECT_TRUE(missing.empty()) << "configuration keys without an entry under CONFIGURATION: " << joined(missing);
}

// The page reader takes the page's tags as the test does: a key left out of
// its tag, or set in the wrong font, is not found.
TEST(ManPage, TagReaderFindsOnlyBoldWordsOfTags) {
    const std::vector<std::string> lines = {
        ".TP", "\\fB\\(<-\\fR / \\fB\\-\\fR or \\fB=\\fR", "Tune \\fBx\\fR down.",
        ".TP", ".BR \\-\\-freq \" FREQ\"",
        ".TQ", "\\fB0\\-9\\fR and \\fB.\\fR",
        ".TP", "\\fIname\\fR = \\fB[[bookmarks]]\\fP",
    };
    EXPECT_EQ(tag_words(lines), (std::set<std::string>{"←", "-", "=", "--freq", "0-9", ".", "[[bookmarks]]"}));
}

// ---------------------------------------------------------------------------
// Rendering: the page's own tools must have nothing to say about it.

bool have_tool(const std::string& name) {
    return run_process({"/bin/sh", "-c", "command -v \"$0\" >/dev/null", name}).status == 0;
}

// `width` is the terminal width man formats for; empty leaves it to man, as
// a reader's own terminal would.
void expect_silent(const std::vector<std::string>& command, const std::string& width = {}) {
    if (!have_tool(command[0])) GTEST_SKIP() << command[0] << " is not installed";
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\"", "sh"};
    argv.insert(argv.end(), command.begin(), command.end());
    const auto result = run_process(argv, {{"MANPAGER", "cat"},
                                           {"PAGER", "cat"},
                                           {width.empty() ? "-MANWIDTH" : "MANWIDTH", width}});
    EXPECT_EQ(result.status, 0) << command[0] << ": " << result.err << result.out;
    // mandoc's lint writes its messages on standard output, man's formatter on standard error.
    EXPECT_EQ(result.err, "") << command[0] << " at width " << (width.empty() ? "(man's own)" : width);
    if (command[0] == "mandoc") {
        EXPECT_EQ(result.out, "") << command[0];
    }
}

// Long device strings and file names must find a break at every usual width,
// down to a narrow split pane.
TEST(ManPage, ManShowsNoWarnings) {
    for (const std::string width : {"", "40", "80", "132", "200"}) {
        expect_silent({"man", "--warnings", "-l", kManPage.string()}, width);
    }
}

TEST(ManPage, MandocLintIsClean) { expect_silent({"mandoc", "-T", "lint", kManPage.string()}); }

// ---------------------------------------------------------------------------
// The completion, sourced into a bash of its own as bash-completion would, and
// asked as bash asks it: the line up to the cursor, the words, and the
// command, current and previous word as arguments.

struct Completion {
    std::vector<std::string> replies;
    std::string err;
};

// `line` is what was typed up to the cursor. Without `with_line` only the
// words are given (COMP_WORDS and COMP_CWORD), as a caller that sets no
// COMP_LINE does.
Completion complete(const std::string& line, const std::map<std::string, std::string>& env = {},
                    bool with_line = true) {
    static const std::string kDriver = R"(
source "$0" || exit 90
line=$1
read -r -a COMP_WORDS <<<"$line"
[[ $line == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
if [[ $2 == line ]]; then COMP_LINE=$line; COMP_POINT=${#line}; fi
_tidelark "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
)";
    const auto result = run_process(
        {"/bin/bash", "--norc", "--noprofile", "-c", kDriver, kCompletion.string(), line, with_line ? "line" : "words"},
        env);
    EXPECT_EQ(result.status, 0) << line << ": " << result.err;
    Completion completion;
    for (const std::string& reply : lines_of(result.out)) {
        if (!reply.empty()) completion.replies.push_back(reply);
    }
    completion.err = result.err;
    return completion;
}

std::set<std::string> as_set(const std::vector<std::string>& items) { return {items.begin(), items.end()}; }

std::set<std::string> starting_with(const std::set<std::string>& items, const std::string& prefix) {
    std::set<std::string> found;
    for (const std::string& item : items) {
        if (item.rfind(prefix, 0) == 0) found.insert(item);
    }
    return found;
}

std::set<std::string> rate_steps() {
    std::set<std::string> rates;
    for (double rate : tidelark::kRateSteps) rates.insert(std::to_string(std::llround(rate)));
    return rates;
}

std::set<std::string> fft_powers_of_two() {
    std::set<std::string> sizes;
    for (std::size_t size = tidelark::min_fft_size; size <= tidelark::max_fft_size; size *= 2) {
        sizes.insert(std::to_string(size));
    }
    return sizes;
}

std::set<std::string> with_prefix(const std::string& prefix, const std::set<std::string>& items) {
    std::set<std::string> found;
    for (const std::string& item : items) found.insert(prefix + item);
    return found;
}

TEST(Completion, OffersOptionsAndTheirValues) {
    if (!have_tool("bash")) GTEST_SKIP() << "bash is not installed";
    const std::set<std::string> options = help_options();
    const std::set<std::string> rates = rate_steps();
    const std::set<std::string> sizes = fft_powers_of_two();
    struct Case {
        std::string line;
        std::set<std::string> expected;
    };
    // Readline replaces what follows the last '=' or ':' of a word, so the
    // replies to --option=value start after the '='.
    const Case cases[] = {
        {"tidelark ", options},
        {"tidelark -", options},
        {"tidelark --", starting_with(options, "--")},
        {"tidelark --fft", {"--fft-size"}},
        {"tidelark --samplerate ", rates},
        {"tidelark -g 10 -s 2", starting_with(rates, "2")},
        {"tidelark --samplerate=24", starting_with(rates, "24")},
        {"tidelark -s3", with_prefix("-s", starting_with(rates, "3"))},
        {"tidelark --fft-size ", sizes},
        {"tidelark -F 10", starting_with(sizes, "10")},
        {"tidelark --fft-size=6", starting_with(sizes, "6")},
        {"tidelark --freq ", {}},
        {"tidelark --ppm=", {}},
        {"tidelark -s 2400000 --g", {"--gain"}},
    };
    for (const Case& c : cases) {
        const Completion got = complete(c.line);
        EXPECT_EQ(as_set(got.replies), c.expected) << "completing \"" << c.line << "\"";
        EXPECT_EQ(got.err, "") << "completing \"" << c.line << "\"";
    }
    // The values themselves must be there, not only agree with an empty table.
    EXPECT_TRUE(rates.contains("2400000"));
    EXPECT_TRUE(sizes.contains("1024") && sizes.contains("1048576"));
}

TEST(Completion, WorksFromTheWordsAlone) {
    if (!have_tool("bash")) GTEST_SKIP() << "bash is not installed";
    EXPECT_EQ(as_set(complete("tidelark --samplerate 3", {}, false).replies), starting_with(rate_steps(), "3"));
    EXPECT_EQ(as_set(complete("tidelark --list", {}, false).replies), (std::set<std::string>{"--list-devices"}));
}

// A stand-in for the program in a directory of its own, for the listings a
// real radio setup can give.
struct FakeProgram {
    fs::path dir;
    fs::path path;
    explicit FakeProgram(const std::string& script) {
        char name[] = "/tmp/tidelark-completion-XXXXXX";
        dir = mkdtemp(name);
        path = dir / "tidelark";
        std::ofstream(path) << "#!/bin/sh\n" << script;
        fs::permissions(path, fs::perms::owner_all);
    }
    ~FakeProgram() { fs::remove_all(dir); }
};

TEST(Completion, OffersTheDevicesTheProgramLists) {
    if (!have_tool("bash")) GTEST_SKIP() << "bash is not installed";
    // The device module lists exactly one device, driver=synth with a label
    // that has spaces and is left out.
    const std::map<std::string, std::string> module{{"SOAPY_SDR_PLUGIN_PATH", TIDELARK_PLUGIN_DIR},
                                                    {"SOAPY_SDR_ROOT", "/nonexistent"}};
    const std::string binary = TIDELARK_BINARY;
    Completion got = complete(binary + " -d ", module);
    EXPECT_EQ(got.replies, (std::vector<std::string>{"driver=synth"}));
    EXPECT_EQ(got.err, "");
    got = complete(binary + " --device=driver=sy", module);
    EXPECT_EQ(got.replies, (std::vector<std::string>{"synth"}));

    // A listing of several radios as the program prints it, one over the
    // network: what a shell would split is left out, the rest is joined into
    // one word in its order.
    const FakeProgram several(
        "[ \"$1\" = --list-devices ] || exit 2\n"
        "echo 'Available SDR devices:'\n"
        "echo '  0: driver=rtlsdr, label=Generic RTL2832U OEM :: 00000001, serial=00000001'\n"
        "echo '  1: driver=remote, remote=tcp://10.0.0.2:55132, remote:driver=airspy, serial=44a0'\n");
    got = complete(several.path.string() + " --device ");
    EXPECT_EQ(got.replies, (std::vector<std::string>{
                               "driver=rtlsdr,serial=00000001",
                               "driver=remote,remote=tcp://10.0.0.2:55132,remote:driver=airspy,serial=44a0"}));
    EXPECT_EQ(got.err, "");
    got = complete(several.path.string() + " -d driver=remote,remote=tcp:");
    EXPECT_EQ(got.replies, (std::vector<std::string>{"//10.0.0.2:55132,remote:driver=airspy,serial=44a0"}));
}

TEST(Completion, GivesNothingWhenListingFails) {
    if (!have_tool("bash")) GTEST_SKIP() << "bash is not installed";
    const FakeProgram failing("echo '  0: driver=broken'\necho 'Error: no' >&2\nexit 1\n");
    const FakeProgram slow("sleep 30\necho '  0: driver=late'\n");
    struct Case {
        std::string program;
        std::string what;
    };
    const Case cases[] = {
        {"/nonexistent/tidelark", "a missing program"},
        {failing.path.string(), "a failing listing"},
        {slow.path.string(), "a listing that never ends"},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const Completion got = complete(c.program + " -d ");
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(got.replies.empty()) << c.what << ": " << got.replies.front();
        EXPECT_EQ(got.err, "") << c.what;
        EXPECT_LT(took, std::chrono::seconds(10)) << c.what;
    }
}

}  // namespace
