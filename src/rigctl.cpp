#include "rigctl.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "limits.hpp"

namespace tidelark {
namespace {

// ---- Commands ------------------------------------------------------------------

enum class Op {
    GetFreq, SetFreq, GetMode, SetMode, GetLevel, SetLevel, GetFunc, SetFunc, GetCtcssSql, SetCtcssSql,
    Scan, Aos, Los, GetVfo, SetVfo, GetSplitVfo, SetSplitVfo, GetPtt, SetPtt, GetPowerstat, GetLockMode, ChkVfo, DumpState, Quit,
    GetAnt, SetAnt,
};

struct CommandSpec {
    char short_name;             // '\0': only the long form exists
    std::string_view long_name;  // after the backslash, and in extended responses
    Op op;
    std::size_t arguments;
};

constexpr std::array<CommandSpec, 27> kCommands{{
    {'f', "get_freq", Op::GetFreq, 0},
    {'F', "set_freq", Op::SetFreq, 1},
    {'m', "get_mode", Op::GetMode, 0},
    {'M', "set_mode", Op::SetMode, 2},
    {'l', "get_level", Op::GetLevel, 1},
    {'L', "set_level", Op::SetLevel, 2},
    {'u', "get_func", Op::GetFunc, 1},
    {'U', "set_func", Op::SetFunc, 2},
    {'\0', "get_ctcss_sql", Op::GetCtcssSql, 0},
    {'\0', "set_ctcss_sql", Op::SetCtcssSql, 1},
    {'g', "scan", Op::Scan, 2},
    // GQRX's, written as bare words.
    {'\0', "AOS", Op::Aos, 0},
    {'\0', "LOS", Op::Los, 0},
    {'v', "get_vfo", Op::GetVfo, 0},
    {'V', "set_vfo", Op::SetVfo, 1},
    {'s', "get_split_vfo", Op::GetSplitVfo, 0},
    {'S', "set_split_vfo", Op::SetSplitVfo, 2},
    {'t', "get_ptt", Op::GetPtt, 0},
    {'T', "set_ptt", Op::SetPtt, 1},
    {'\0', "get_powerstat", Op::GetPowerstat, 0},
    {'y', "get_ant", Op::GetAnt, 1},
    {'Y', "set_ant", Op::SetAnt, 2},
    // Hamlib 4.5's client asks before every set_mode and gives up when refused.
    {'\0', "get_lock_mode", Op::GetLockMode, 0},
    {'\0', "chk_vfo", Op::ChkVfo, 0},
    {'\0', "dump_state", Op::DumpState, 0},
    {'q', "quit", Op::Quit, 0},
    {'Q', "quit", Op::Quit, 0},
}};

bool is_bare_word(std::string_view name) { return name == "AOS" || name == "LOS"; }

const CommandSpec* find_command(std::string_view word) {
    for (const CommandSpec& spec : kCommands) {
        const bool found = word.size() > 1 && word.front() == '\\'
                               ? word.substr(1) == spec.long_name
                               : (word.size() == 1 && spec.short_name != '\0' && word.front() == spec.short_name) ||
                                     (is_bare_word(spec.long_name) && word == spec.long_name);
        if (found) return &spec;
    }
    return nullptr;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && is_blank(text[at])) ++at;
        std::size_t end = at;
        while (end < text.size() && !is_blank(text[end])) ++end;
        if (end > at) words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

// A decimal number as Hamlib's clients write it; not-a-number and infinities are not.
std::optional<double> parse_number(std::string_view text) {
    double value = 0.0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc{} || stop != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::string printed(const char* format, double value) {
    char text[64];
    const int length = std::snprintf(text, sizeof text, format, value);
    return length > 0 ? std::string(text, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof text - 1))
                      : std::string();
}

std::string whole_number(double value) { return printed("%.0f", std::round(value)); }

// A whole number written as Hamlib's clients write an integer argument (a
// trailing ".0" is let through).
std::optional<long long> parse_whole(std::string_view text, double low, double high) {
    const std::optional<double> value = parse_number(text);
    if (!value || *value != std::trunc(*value) || *value < low || *value > high) return std::nullopt;
    return static_cast<long long>(*value);
}

// Hamlib's AGC values (enum agc_level_e) onto the speeds here: superfast and
// long go to the nearest speed, auto to medium; user, on and none are not
// speeds and are refused.
std::optional<AgcSpeed> agc_speed_of(long long hamlib) {
    switch (hamlib) {
        case 0: return AgcSpeed::Off;
        case 1:  // superfast
        case 2: return AgcSpeed::Fast;
        case 3:
        case 7: return AgcSpeed::Slow;  // slow, long
        case 5:
        case 6: return AgcSpeed::Medium;  // medium, auto
        default: return std::nullopt;
    }
}
int hamlib_agc(AgcSpeed speed) {
    switch (speed) {
        case AgcSpeed::Fast: return 2;
        case AgcSpeed::Medium: return 5;
        case AgcSpeed::Slow: return 3;
        case AgcSpeed::Off: break;
    }
    return 0;
}

std::optional<RigFunction> rig_function_of(std::string_view name) {
    if (name == "NB") return RigFunction::NoiseBlanker;
    if (name == "TSQL") return RigFunction::ToneSquelch;
    if (name == "ANF") return RigFunction::AutoNotch;
    if (name == "MN") return RigFunction::ManualNotch;
    return std::nullopt;
}

bool& function_flag(ChannelControls& controls, RigFunction function) {
    switch (function) {
        case RigFunction::NoiseBlanker: return controls.noise_blanker;
        case RigFunction::ToneSquelch: return controls.tone_squelch;
        case RigFunction::AutoNotch: return controls.auto_notch;
        case RigFunction::ManualNotch: break;
    }
    return controls.notch;
}

// The squelch range of the UI and the configuration as Hamlib's 0 to 1.
constexpr float kSquelchSpanDb = squelch_db_range.high - squelch_db_range.low;
float squelch_level(float squelch_db) {
    return std::clamp((squelch_db - squelch_db_range.low) / kSquelchSpanDb, 0.0f, 1.0f);
}
float squelch_db_of(float level) { return squelch_db_range.low + kSquelchSpanDb * level; }

// The one channel is VFO A under each of the names clients use for it.
bool is_our_vfo(std::string_view name) {
    return name == "VFOA" || name == "currVFO" || name == "VFO" || name == "Main" || name == "MainA";
}

// ---- Outcomes and their wording ----------------------------------------------------

struct Value {
    std::string_view label;  // empty: the value stands alone in an extended response
    std::string text;
};

struct Outcome {
    int code = kRigOk;
    std::vector<Value> values;
    std::optional<RigRequest> request;
    bool close = false;
};

Outcome refused(int code) { return Outcome{code, {}, std::nullopt, false}; }
Outcome done() { return Outcome{}; }
Outcome values(std::vector<Value> list) { return Outcome{kRigOk, std::move(list), std::nullopt, false}; }
Outcome asks(RigRequest request) { return Outcome{kRigOk, {}, std::move(request), false}; }

std::vector<Value> dump_state_values() {
    std::vector<Value> lines;
    const std::string text = rig_dump_state();
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        lines.push_back({{}, text.substr(at, end - at)});
        at = end + 1;
    }
    return lines;
}

Outcome set_freq(std::string_view hz) {
    const std::optional<double> freq = parse_number(hz);
    if (!freq || *freq < 0.0 || *freq > kRigMaxFreqHz) return refused(kRigInvalid);
    return asks(RigTune{*freq});
}

// A passband of 0 (Hamlib's "normal") or -1 ("no change") keeps the bandwidth.
// Beyond 10 GHz it is no wider in effect (the UI clamps it to the sample
// rate) and is held there, so it stays a finite 32-bit float.
Outcome set_mode(std::string_view name, std::string_view passband) {
    const std::optional<DemodMode> mode = rig_mode_from_name(name);
    const std::optional<double> width = parse_number(passband);
    if (!mode || !width || (*width < 0.0 && *width != -1.0)) return refused(kRigInvalid);
    return asks(RigSetMode{*mode, static_cast<float>(std::clamp(*width, 0.0, kRigMaxFreqHz))});
}

Outcome get_level(std::string_view name, const RigView& view) {
    if (name == "STRENGTH") {
        if (view.radio_lost) return refused(kRigIoError);  // nothing is measured
        return values({{{}, std::to_string(std::lround(view.strength_db))}});
    }
    if (name == "SQL") return values({{{}, printed("%f", squelch_level(view.squelch_db))}});
    if (name == "RF") return values({{{}, printed("%f", view.gain_level)}});
    if (name == "AGC") return values({{{}, std::to_string(hamlib_agc(view.channel.agc))}});
    if (name == "CWPITCH") return values({{{}, whole_number(view.channel.cw_pitch_hz)}});
    if (name == "NOTCHF") return values({{{}, whole_number(view.channel.notch_hz)}});
    return refused(kRigInvalid);
}

// A frequency of the audio (CW pitch, notch): beyond 10 GHz it is held there,
// so it stays a finite 32-bit float; the UI clamps it to its own range.
std::optional<float> audio_hz(std::string_view value) {
    const std::optional<double> hz = parse_number(value);
    if (!hz || *hz < 0.0) return std::nullopt;
    return static_cast<float>(std::min(*hz, kRigMaxFreqHz));
}

Outcome set_level(std::string_view name, std::string_view value) {
    if (name == "STRENGTH") return refused(kRigUnavailable);  // a reading, not a setting
    if (name == "RF") {
        const std::optional<double> level = parse_number(value);
        if (!level) return refused(kRigInvalid);
        return asks(RigSetGain{static_cast<float>(std::clamp(*level, 0.0, 1.0))});
    }
    if (name == "SQL") {
        const std::optional<double> level = parse_number(value);
        if (!level) return refused(kRigInvalid);
        // The UI clamps the squelch to squelch_db_range, which is 0 ... 1 here.
        return asks(RigSetSquelch{static_cast<float>(std::clamp(*level, 0.0, 1.0))});
    }
    if (name == "AGC") {
        const std::optional<long long> hamlib = parse_whole(value, 0.0, 255.0);
        const std::optional<AgcSpeed> speed = hamlib ? agc_speed_of(*hamlib) : std::nullopt;
        return speed ? asks(RigSetAgc{*speed}) : refused(kRigInvalid);
    }
    if (name == "CWPITCH" || name == "NOTCHF") {
        const std::optional<float> hz = audio_hz(value);
        if (!hz) return refused(kRigInvalid);
        return name == "CWPITCH" ? asks(RigSetCwPitch{*hz}) : asks(RigSetNotchFrequency{*hz});
    }
    return refused(kRigInvalid);
}

Outcome get_func(std::string_view name, const RigView& view) {
    if (name == "RECORD") return values({{{}, view.recording ? "1" : "0"}});
    const std::optional<RigFunction> function = rig_function_of(name);
    if (!function) return refused(kRigInvalid);
    ChannelControls controls = view.channel;
    return values({{{}, function_flag(controls, *function) ? "1" : "0"}});
}

// Tone squelch is turned on with the tone chosen last; with none chosen yet
// there is nothing to turn on.
Outcome set_func(std::string_view name, std::string_view status, const RigView& view) {
    if (name == "RECORD" && (status == "0" || status == "1")) return asks(RigRecord{status == "1"});
    const std::optional<RigFunction> function = rig_function_of(name);
    if (!function || (status != "0" && status != "1")) return refused(kRigInvalid);
    const bool on = status == "1";
    if (*function == RigFunction::ToneSquelch && on && view.channel.ctcss_tenth_hz == 0) return refused(kRigRejected);
    return asks(RigSetFunction{*function, on});
}

// A tone in tenths of a hertz: a standard CTCSS tone, or 0 for off.
Outcome set_ctcss_sql(std::string_view tone) {
    const std::optional<long long> tenths = parse_whole(tone, 0.0, 65535.0);
    if (!tenths) return refused(kRigInvalid);
    const auto tenth_hz = static_cast<std::uint16_t>(*tenths);
    if (tenth_hz != 0 && ctcss_tone_tenths(tenth_hz / 10.0) != tenth_hz) return refused(kRigInvalid);
    return asks(RigSetToneSquelch{tenth_hz});
}

// MEM, VFO and STOP; Hamlib's other scans (SLCT, PRIO, PROG, DELTA, PLT) are
// not this receiver's. The channel number is Hamlib's and means nothing here.
Outcome scan(std::string_view function, std::string_view channel) {
    if (!parse_whole(channel, -2147483648.0, 2147483647.0)) return refused(kRigInvalid);
    if (function == "MEM") return asks(RigScan{RigScanAction::Bookmarks});
    if (function == "VFO") return asks(RigScan{RigScanAction::Ranges});
    if (function == "STOP") return asks(RigScan{RigScanAction::Stop});
    for (std::string_view other : {"SLCT", "PRIO", "PROG", "DELTA", "PLT"}) {
        if (function == other) return refused(kRigUnavailable);
    }
    return refused(kRigInvalid);
}

// Hamlib 4.5's client (rigctl -m 2) asks get_ant with the asked-for
// antenna's bit (ANT1 1, ANT2 2, ANT3 4 ...) and reads two lines back: the
// bit of the one in use and the option. The one asked for changes nothing: a
// receiver has one antenna in use.
Outcome get_ant(std::string_view asked, const RigView& view) {
    if (!parse_whole(asked, 0.0, 4294967295.0)) return refused(kRigInvalid);
    return values({{"AntCurr", std::to_string(1u << view.antenna)}, {"Option", "0"}});
}

// The client sends set_ant with the antenna's place counted from 0 (its
// `Y 2 0` arrives as `Y 1 0`); the option means nothing to a receiver.
Outcome set_ant(std::string_view index, std::string_view option, const RigView& view) {
    const std::optional<long long> place = parse_whole(index, 0.0, 31.0);
    if (!place || !parse_whole(option, -2147483648.0, 2147483647.0)) return refused(kRigInvalid);
    if (*place == view.antenna) return done();
    if (*place >= view.antennas) return refused(kRigInvalid);
    return asks(RigSetAntenna{static_cast<std::uint8_t>(*place)});
}

// Split and transmitting are a transmitter's: off is the only state a
// receiver can be put in.
Outcome set_off_only(std::string_view value, std::initializer_list<std::string_view> transmitting) {
    if (value == "0") return done();
    for (std::string_view on : transmitting) {
        if (value == on) return refused(kRigUnavailable);
    }
    return refused(kRigInvalid);
}

Outcome carry_out(const CommandSpec& spec, const std::vector<std::string_view>& args, const RigView& view) {
    if (args.size() != spec.arguments) return refused(kRigInvalid);
    switch (spec.op) {
        case Op::GetFreq: return values({{"Frequency", whole_number(view.freq_hz)}});
        case Op::SetFreq: return view.radio_lost ? refused(kRigIoError) : set_freq(args[0]);
        case Op::GetMode: {
            const float passband = view.mode == DemodMode::Off ? 0.0f : view.bandwidth_hz;
            return values({{"Mode", std::string(rig_mode_name(view.mode))}, {"Passband", whole_number(passband)}});
        }
        case Op::SetMode: return set_mode(args[0], args[1]);
        case Op::GetLevel: return get_level(args[0], view);
        case Op::SetLevel: return set_level(args[0], args[1]);
        case Op::GetFunc: return get_func(args[0], view);
        case Op::SetFunc: return set_func(args[0], args[1], view);
        case Op::GetCtcssSql: return values({{"CTCSS Sql", std::to_string(view.channel.ctcss_tenth_hz)}});
        case Op::SetCtcssSql: return set_ctcss_sql(args[0]);
        case Op::Scan: return scan(args[0], args[1]);
        case Op::Aos: return asks(RigRecord{true});
        case Op::Los: return asks(RigRecord{false});
        case Op::GetVfo: return values({{"VFO", "VFOA"}});
        case Op::SetVfo: return is_our_vfo(args[0]) ? done() : refused(kRigInvalid);
        case Op::GetSplitVfo: return values({{"Split", "0"}, {"TX VFO", "VFOA"}});
        case Op::SetSplitVfo: return set_off_only(args[0], {"1"});
        case Op::GetPtt: return values({{"PTT", "0"}});
        case Op::SetPtt: return set_off_only(args[0], {"1", "2", "3"});
        case Op::GetPowerstat: return values({{"Power Status", view.radio_lost ? "0" : "1"}});
        case Op::GetAnt: return get_ant(args[0], view);
        case Op::SetAnt: return set_ant(args[0], args[1], view);
        case Op::GetLockMode: return values({{"Locked", "0"}});
        case Op::ChkVfo: return values({{"ChkVFO", "0"}});
        case Op::DumpState: return values(dump_state_values());
        case Op::Quit: {
            Outcome quit = done();
            quit.close = true;
            return quit;
        }
    }
    return refused(kRigInvalid);
}

std::string report(int code) { return "RPRT " + std::to_string(code); }

// Plain: the values one per line, or "RPRT n" for a setting or a failure.
// Extended: the command's name and arguments, each value with its label, and
// "RPRT n", joined by the separator the client chose.
std::string word(const CommandSpec& spec, const std::vector<std::string_view>& args, char separator,
                 const Outcome& outcome) {
    std::string text;
    if (separator == '\0') {
        if (outcome.code != kRigOk || outcome.values.empty()) return report(outcome.code) + "\n";
        for (const Value& value : outcome.values) text.append(value.text).append("\n");
        return text;
    }
    text.append(spec.long_name).append(":");
    for (std::string_view arg : args) text.append(" ").append(arg);
    if (outcome.code == kRigOk) {
        for (const Value& value : outcome.values) {
            text += separator;
            if (!value.label.empty()) text.append(value.label).append(": ");
            text.append(value.text);
        }
    }
    text += separator;
    text.append(report(outcome.code)).append("\n");
    return text;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (is_blank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    return text;
}

}  // namespace

std::string_view rig_mode_name(DemodMode mode) {
    switch (mode) {
        case DemodMode::AM: return "AM";
        case DemodMode::FM: return "FM";
        case DemodMode::WBFM: return "WFM";
        case DemodMode::USB: return "USB";
        case DemodMode::LSB: return "LSB";
        case DemodMode::CW: return "CW";
        case DemodMode::CWR: return "CWR";
        case DemodMode::Off: break;
    }
    return "None";
}

std::optional<DemodMode> rig_mode_from_name(std::string_view name) {
    for (DemodMode mode : {DemodMode::AM, DemodMode::FM, DemodMode::WBFM, DemodMode::USB, DemodMode::LSB,
                           DemodMode::CW, DemodMode::CWR}) {
        if (name == rig_mode_name(mode)) return mode;
    }
    return std::nullopt;
}

// Hamlib's masks: modes AM 0x1, CW 0x2, USB 0x4, LSB 0x8, FM 0x20, WFM 0x40,
// CWR 0x80; functions NB 0x2, TSQL 0x20, ANF 0x100, MN 0x2000 (read and
// set); levels SQL 0x20, CWPITCH 0x800, NOTCHF 0x8000, AGC 0x20000 (read and
// set), RF 0x10 (read and set) and STRENGTH 0x40000000 (read). Hamlib's client sends no level or
// function that these do not announce. One VFO (A, 0x1), no transmitter, no
// parameters, no preamplifier or attenuator steps; tuning in 1 Hz steps; the
// filters are the default channel bandwidths.
// The client takes has_set_vfo=0 as a radio without VFO selection and answers
// `V` itself.
std::string rig_dump_state() {
    return "1\n"
           "2\n"
           "0\n"
           "0.000000 10000000000.000000 0xef -1 -1 0x1 0x0\n"
           "0 0 0 0 0 0 0\n"
           "0 0 0 0 0 0 0\n"
           "0xef 1\n"
           "0 0\n"
           "0x1 10000\n"
           "0x20 30000\n"
           "0x40 180000\n"
           "0xc 3000\n"
           "0x82 500\n"
           "0 0\n"
           "0\n"
           "0\n"
           "0\n"
           "0\n"
           "\n"
           "\n"
           "0x2122\n"
           "0x2122\n"
           "0x40028830\n"
           "0x28830\n"
           "0x0\n"
           "0x0\n"
           "vfo_ops=0x0\n"
           "ptt_type=0x0\n"
           "targetable_vfo=0x0\n"
           "has_set_vfo=0\n"
           "has_get_vfo=1\n"
           "has_set_freq=1\n"
           "has_get_freq=1\n"
           "has_set_conf=0\n"
           "has_get_conf=0\n"
           "has_power2mW=0\n"
           "has_mW2power=0\n"
           "timeout=0\n"
           "rig_model=2\n"
           "rigctld_version=tidelark " TIDELARK_VERSION "\n"
           "done\n";
}

RigAnswer rig_answer(std::string_view line, const RigView& view) {
    std::string_view text = trimmed(line);
    if (text.empty()) return {};
    char separator = '\0';
    if (std::string_view("+;|,").find(text.front()) != std::string_view::npos) {
        separator = text.front() == '+' ? '\n' : text.front();
        text.remove_prefix(1);
    }
    const std::vector<std::string_view> words = split_words(text);
    const CommandSpec* spec = words.empty() ? nullptr : find_command(words.front());
    RigAnswer answer;
    if (spec == nullptr) {
        answer.reply = report(kRigInvalid) + "\n";
        return answer;
    }
    const std::vector<std::string_view> args(words.begin() + 1, words.end());
    Outcome outcome = carry_out(*spec, args, view);
    answer.reply = word(*spec, args, separator, outcome);
    answer.close = outcome.close;
    if (outcome.request) {
        answer.request = std::move(outcome.request);
        answer.failed_reply = word(*spec, args, separator, refused(kRigTimedOut));
        answer.rejected_reply = word(*spec, args, separator, refused(kRigRejected));
    }
    return answer;
}

// ---- The UI loop's side --------------------------------------------------------

float channel_strength_db(std::span<const float> spectrum_db, double sample_rate_hz, double offset_hz,
                          float bandwidth_hz, DemodMode mode) {
    const std::size_t n = spectrum_db.size();
    if (n == 0 || !(sample_rate_hz > 0.0) || !std::isfinite(offset_hz)) return kRigS0Db;
    const double width = std::max(0.0, static_cast<double>(bandwidth_hz));
    double low = offset_hz - width / 2.0;
    double high = offset_hz + width / 2.0;
    if (mode == DemodMode::USB) {
        low = offset_hz;
        high = offset_hz + width;
    } else if (mode == DemodMode::LSB) {
        low = offset_hz - width;
        high = offset_hz;
    }
    const double bin_hz = sample_rate_hz / static_cast<double>(n);
    const double centre = static_cast<double>(n / 2);
    double first = std::ceil(low / bin_hz + centre);
    double last = std::floor(high / bin_hz + centre);
    if (first > last) first = last = std::round(offset_hz / bin_hz + centre);  // narrower than a bin
    first = std::max(first, 0.0);
    last = std::min(last, static_cast<double>(n - 1));
    if (!(first <= last)) return kRigS0Db;  // outside the band

    // Each bin holds 10 log10 |X_k|^2. By Parseval the bins of a Hann-windowed
    // FFT add up to n * sum(w^2) = 3 n^2 / 8 times the mean power of the signal.
    float sum = 0.0f;
    constexpr float kTenthOfLn10 = 0.23025851f;
    for (auto k = static_cast<std::size_t>(first); k <= static_cast<std::size_t>(last); ++k) {
        sum += std::exp(spectrum_db[k] * kTenthOfLn10);
    }
    const double power = static_cast<double>(sum) / (0.375 * static_cast<double>(n) * static_cast<double>(n));
    const double dbfs = 10.0 * std::log10(power);
    if (!(dbfs == dbfs)) return kRigS0Db;  // a bin that was not a number
    return std::max(kRigS0Db, static_cast<float>(dbfs) - kRigS9Dbfs);
}

namespace {

ChannelControls changed_controls(const RigRequest& request, ChannelControls controls) {
    if (const auto* agc = std::get_if<RigSetAgc>(&request)) {
        controls.agc = agc->speed;
    } else if (const auto* pitch = std::get_if<RigSetCwPitch>(&request)) {
        controls.cw_pitch_hz = pitch->hz;
    } else if (const auto* notch = std::get_if<RigSetNotchFrequency>(&request)) {
        controls.notch_hz = notch->hz;
    } else if (const auto* function = std::get_if<RigSetFunction>(&request)) {
        const bool without_tone = function->function == RigFunction::ToneSquelch && controls.ctcss_tenth_hz == 0;
        if (!without_tone) function_flag(controls, function->function) = function->on;
    } else if (const auto* tone = std::get_if<RigSetToneSquelch>(&request)) {
        controls.tone_squelch = tone->tenth_hz != 0;
        if (tone->tenth_hz != 0) controls.ctcss_tenth_hz = tone->tenth_hz;
    }
    return controls;
}

}  // namespace

RigSettings rig_settings(const RigRequest& request, const RigView& now) {
    RigSettings wanted;
    if (const auto* tune = std::get_if<RigTune>(&request)) {
        if (tune->freq_hz != now.freq_hz) wanted.channel_hz = tune->freq_hz;
    } else if (const auto* mode = std::get_if<RigSetMode>(&request)) {
        if (mode->mode != now.mode) wanted.mode = mode->mode;
        const float bandwidth = wanted.mode ? default_bandwidth(mode->mode) : now.bandwidth_hz;
        if (mode->passband_hz > 0.0f && mode->passband_hz != bandwidth) wanted.bandwidth_hz = mode->passband_hz;
    } else if (const auto* squelch = std::get_if<RigSetSquelch>(&request)) {
        const float squelch_db = squelch_db_of(squelch->level);
        if (squelch_db != now.squelch_db && std::isfinite(squelch_db)) wanted.squelch_db = squelch_db;
    } else if (const auto* scan = std::get_if<RigScan>(&request)) {
        wanted.scan = scan->action;
    } else if (const auto* record = std::get_if<RigRecord>(&request)) {
        if (record->on != now.recording) wanted.recording = record->on;
    } else if (const auto* gain = std::get_if<RigSetGain>(&request)) {
        wanted.gain_level = gain->level;
    } else if (const auto* antenna = std::get_if<RigSetAntenna>(&request)) {
        if (antenna->index != now.antenna) wanted.antenna = antenna->index;
    } else {
        const ChannelControls controls = changed_controls(request, now.channel);
        if (controls != now.channel) wanted.channel = controls;
    }
    return wanted;
}

// ---- The server ------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// A client that does not read its answers is not read from either, beyond this.
constexpr std::size_t kOutputLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 4096;
// How often a change waiting for the UI loop is looked at.
constexpr int kPendingPollMs = 5;
// After accept() failed for want of descriptors, the listener rests this long
// instead of being reported ready again at once.
constexpr auto kListenerRest = std::chrono::milliseconds(100);

struct Pending {
    std::uint64_t seq = 0;
    std::string reply;
    std::string failed_reply;
    std::string rejected_reply;
    Clock::time_point deadline;
};

struct Client {
    int fd = -1;
    std::string in;              // bytes after the last complete line
    std::string out;             // answers not yet taken by the socket
    std::optional<Pending> pending;
    Clock::time_point last_line; // when it last sent a complete line (or connected)
    bool discarding = false;     // the rest of an over-long line is still arriving
    bool ended = false;          // the client has sent all it will send
    bool quit = false;           // it sent q: no more lines are served
    bool dead = false;           // close at once
};

std::string describe_address(const std::string& bind, std::uint16_t port) {
    const bool v6 = bind.find(':') != std::string::npos;
    return (v6 ? "[" + bind + "]" : bind) + ":" + std::to_string(port);
}

// What the connection says of a client that has closed its sending side.
enum class PeerState { Gone, Unconfirmed, Reading };

// A client that has closed altogether answers data with a reset, which closes
// the connection; one that only stopped sending acknowledges it.
PeerState peer_state(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return PeerState::Gone;
    if (info.tcpi_state != TCP_CLOSE_WAIT && info.tcpi_state != TCP_ESTABLISHED) return PeerState::Gone;
    return info.tcpi_unacked == 0 ? PeerState::Reading : PeerState::Unconfirmed;
}

// A client that has closed its sending side still has complete lines to be
// served: a change only once the answers before it have reached the client.
bool confirming(const Client& client) {
    return client.ended && !client.pending && !client.quit && client.in.find('\n') != std::string::npos;
}

}  // namespace

struct RigServer::Impl {
    Impl(int listener_fd, int wake_fd, Sender<RigChange> change_sender, Receiver<RigResult> result_receiver,
         SharedRigView shared_view, Settings server_settings)
        : listener(listener_fd),
          wake(wake_fd),
          changes(std::move(change_sender)),
          results(std::move(result_receiver)),
          view(std::move(shared_view)),
          settings(std::move(server_settings)) {}
    ~Impl() {
        for (Client& client : clients) ::close(client.fd);
        if (listener >= 0) ::close(listener);
        if (wake >= 0) ::close(wake);
    }

    void run();
    int poll_timeout_ms(Clock::time_point now) const;
    void accept_clients();
    void make_room();
    void receive(Client& client);
    void transmit(Client& client);
    void serve(Client& client, const RigView& now);
    bool may_change(Client& client);
    void deliver(Client& client, RigAnswer answer);
    void take_verdicts();
    void settle(Client& client, Clock::time_point at);
    void drop_idle(Clock::time_point at);

    int listener;
    int wake;
    Sender<RigChange> changes;
    Receiver<RigResult> results;
    SharedRigView view;
    Settings settings;
    std::vector<Client> clients;
    std::vector<RigResult> verdicts;  // taken from the UI loop, not yet given to their clients
    std::uint64_t next_seq = 0;
    Clock::time_point listener_rests_until{};
    std::thread thread;
};

void RigServer::Impl::run() {
    std::vector<pollfd> fds;
    for (;;) {
        const Clock::time_point now = Clock::now();
        fds.clear();
        fds.push_back({wake, POLLIN, 0});
        fds.push_back({listener, static_cast<short>(now >= listener_rests_until ? POLLIN : 0), 0});
        for (const Client& client : clients) {
            short events = 0;
            if (!client.pending && !client.ended && !client.quit && client.out.size() < kOutputLimit) events |= POLLIN;
            if (!client.out.empty()) events |= POLLOUT;
            // A client that has hung up would be reported ready again and
            // again; while its last lines wait, only a reset is looked for.
            const bool hung_up = client.ended && client.out.empty() && !confirming(client);
            fds.push_back({hung_up ? -1 : client.fd, events, 0});
        }
        if (::poll(fds.data(), fds.size(), poll_timeout_ms(now)) < 0 && errno != EINTR) return;
        if (fds[0].revents != 0) return;  // told to stop

        const std::size_t polled = clients.size();
        for (std::size_t i = 0; i < polled; ++i) {
            const short revents = fds[i + 2].revents;
            if (revents & (POLLERR | POLLNVAL)) clients[i].dead = true;
            // After the client's end of input, a hang-up means the connection is gone both ways.
            if ((revents & POLLHUP) && clients[i].ended) clients[i].dead = true;
            if ((revents & (POLLIN | POLLHUP)) && !clients[i].ended) receive(clients[i]);
        }
        if (fds[1].revents & POLLIN) accept_clients();

        take_verdicts();
        const RigView latest = view->read();
        const Clock::time_point settled_at = Clock::now();
        for (Client& client : clients) {
            settle(client, settled_at);
            serve(client, latest);
            transmit(client);
        }
        verdicts.clear();  // for changes whose clients have gone or timed out
        drop_idle(settled_at);
        std::erase_if(clients, [](const Client& client) {
            const bool finished = (client.quit || (client.ended && client.in.empty())) && !client.pending;
            const bool done = client.dead || (finished && client.out.empty());
            if (done) ::close(client.fd);
            return done;
        });
    }
}

// Wakes for a change waiting for its verdict, a gone client's last lines, a
// resting listener and the next client to fall idle; otherwise waits for input.
int RigServer::Impl::poll_timeout_ms(Clock::time_point now) const {
    using std::chrono::milliseconds;
    milliseconds timeout = milliseconds::max();
    for (const Client& client : clients) {
        if (client.pending || confirming(client)) timeout = std::min(timeout, milliseconds(kPendingPollMs));
        const auto idle_left = std::chrono::ceil<milliseconds>(client.last_line + settings.idle_timeout - now);
        timeout = std::min(timeout, std::max(idle_left, milliseconds(0)));
    }
    if (now < listener_rests_until) timeout = std::min(timeout, kListenerRest);
    if (timeout == milliseconds::max()) return -1;
    return static_cast<int>(std::min<milliseconds::rep>(timeout.count(), 60'000));
}

void RigServer::Impl::accept_clients() {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                listener_rests_until = Clock::now() + kListenerRest;
            }
            return;
        }
        if (settings.max_clients == 0) {
            ::close(fd);
            continue;
        }
        if (clients.size() >= settings.max_clients) make_room();
        const int on = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        Client client;
        client.fd = fd;
        client.last_line = Clock::now();
        clients.push_back(std::move(client));
    }
}

// Every place is taken: the client idle longest gives up its place.
void RigServer::Impl::make_room() {
    const auto idlest = std::min_element(clients.begin(), clients.end(), [](const Client& a, const Client& b) {
        return a.last_line < b.last_line;
    });
    ::close(idlest->fd);
    clients.erase(idlest);
}

void RigServer::Impl::drop_idle(Clock::time_point at) {
    for (Client& client : clients) {
        if (!client.pending && at - client.last_line >= settings.idle_timeout) client.dead = true;
    }
}

void RigServer::Impl::receive(Client& client) {
    char buffer[kReadChunk];
    const ssize_t count = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (count > 0) {
        client.in.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0) {
        client.ended = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        client.dead = true;
    }
}

void RigServer::Impl::transmit(Client& client) {
    while (!client.dead && !client.out.empty()) {
        const ssize_t sent = ::send(client.fd, client.out.data(), client.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            client.out.erase(0, static_cast<std::size_t>(sent));
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return;
        } else {
            client.dead = true;  // the client has gone: nobody to answer
        }
    }
}

void RigServer::Impl::take_verdicts() {
    RigResult result;
    while (results.try_recv(result) == RecvStatus::Received) verdicts.push_back(result);
}

void RigServer::Impl::settle(Client& client, Clock::time_point at) {
    if (!client.pending) return;
    const auto verdict = std::find_if(verdicts.begin(), verdicts.end(),
                                      [&](const RigResult& r) { return r.seq == client.pending->seq; });
    if (verdict != verdicts.end()) {
        client.out += verdict->code == kRigOk ? client.pending->reply : client.pending->rejected_reply;
    } else if (at >= client.pending->deadline) {
        client.out += client.pending->failed_reply;
    } else {
        return;
    }
    client.pending.reset();
}

// Answers the complete lines received, in order, until one waits for the UI
// loop, or for proof that the client is still there (see may_change).
void RigServer::Impl::serve(Client& client, const RigView& now) {
    while (!client.pending && !client.dead && !client.quit) {
        const std::size_t newline = client.in.find('\n');
        if (newline == std::string::npos) {
            if (client.in.size() > kRigMaxLine) {
                if (!client.discarding) client.out += report(kRigInvalid) + "\n";
                client.discarding = true;
                client.in.clear();
            } else if (client.ended) {
                client.in.clear();  // a command cut off by the end of the connection is not carried out
            }
            return;
        }
        const std::string line = client.in.substr(0, newline);
        const bool tail = std::exchange(client.discarding, false);
        if (tail || line.size() > kRigMaxLine) {
            // The tail of an over-long line was answered already; a whole one is now.
            if (!tail) client.out += report(kRigInvalid) + "\n";
            client.in.erase(0, newline + 1);
            continue;
        }
        RigAnswer answer = rig_answer(line, now);
        if (answer.request && !may_change(client)) return;
        client.in.erase(0, newline + 1);
        client.last_line = Clock::now();
        deliver(client, std::move(answer));
    }
}

// Whether a change of the client's may be carried out now. Not once it has
// gone: after it closed its sending side (a client that left, or one that
// only finished sending), a change waits until every answer before it has
// reached the client; a client that left altogether answers them with a
// reset and is dropped.
bool RigServer::Impl::may_change(Client& client) {
    if (!client.ended) {
        char byte = 0;
        const ssize_t peeked = ::recv(client.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked == 0) client.ended = true;
        if (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) client.dead = true;
    }
    if (client.dead) return false;
    if (!client.ended) return true;
    if (!client.out.empty()) return false;
    const PeerState peer = peer_state(client.fd);
    client.dead = peer == PeerState::Gone;
    return peer == PeerState::Reading;
}

void RigServer::Impl::deliver(Client& client, RigAnswer answer) {
    client.quit = answer.close;
    if (!answer.request) {
        client.out += answer.reply;
        return;
    }
    const std::uint64_t seq = ++next_seq;
    if (changes.try_send(RigChange{seq, *answer.request}) != SendStatus::Sent) {
        client.out += answer.failed_reply;  // the UI loop has gone
        return;
    }
    client.pending = Pending{seq, std::move(answer.reply), std::move(answer.failed_reply),
                             std::move(answer.rejected_reply), Clock::now() + settings.apply_timeout};
}

Result<std::unique_ptr<RigServer>, std::string> RigServer::start(const Settings& settings, Sender<RigChange> changes,
                                                                 Receiver<RigResult> results, SharedRigView view) {
    const std::string where = describe_address(settings.bind, settings.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(settings.port);
    if (settings.bind.find('\0') != std::string::npos ||
        ::getaddrinfo(settings.bind.c_str(), port.c_str(), &hints, &found) != 0) {
        return fail("cannot listen on " + where + ": not a numeric address");
    }
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    const bool listening = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                           ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, 16) == 0;
    const int error = errno;
    ::freeaddrinfo(found);
    if (!listening) {
        if (fd >= 0) ::close(fd);
        return fail("cannot listen on " + where + ": " + std::strerror(error));
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    std::uint16_t bound_port = settings.port;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
        bound_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                       : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        const int wake_error = errno;
        ::close(fd);
        return fail("cannot listen on " + where + ": " + std::strerror(wake_error));
    }
    auto impl = std::make_unique<Impl>(fd, wake, std::move(changes), std::move(results), std::move(view), settings);
    impl->thread = std::thread([state = impl.get()] { state->run(); });
    pthread_setname_np(impl->thread.native_handle(), "tl-rig");
    return std::unique_ptr<RigServer>(new RigServer(std::move(impl), bound_port));
}

RigServer::RigServer(std::unique_ptr<Impl> impl, std::uint16_t port) : impl_(std::move(impl)), port_(port) {}

RigServer::~RigServer() {
    const std::uint64_t one = 1;
    (void)!::write(impl_->wake, &one, sizeof one);
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace tidelark
