/*
 * Checks the rig control protocol in three layers: the text of commands and answers, the settings
 * a request turns into, and a TCP server tried over loopback. rig_answer() turns a line and a
 * RigView into an immediate reply or into a request with its possible replies, and rig_settings()
 * reduces that request to what differs from the view. The server sends requests out as numbered
 * changes and holds back the client's answer until a result with the same number arrives or the
 * time runs out. In the server tests the fixture plays the receiving side, and it must publish the
 * new view before it sends the result. A separate group feeds synthetic carriers through the
 * spectrum processor to check the strength reading.
 */
#include "rigctl.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "spectrum.hpp"

namespace tidelark {
namespace {

using namespace std::chrono_literals;

// The base state for most tests. Its numbers are chosen to show conversions: squelch runs from -80
// dB to 0 dB as 0 to 1, so -60 dB reads as 20 / 80 = 0.25, and a strength of 13.6 dB reads as the
// integer 14.
RigView tuned_view() {
    RigView view;
    view.freq_hz = 100600000.0;
    view.mode = DemodMode::FM;
    view.bandwidth_hz = 30000.0f;
    view.squelch_db = -60.0f;
    view.strength_db = 13.6f;
    return view;
}

// ---------------------------------------------------------------- protocol

struct Exchange {
    std::string line;
    std::string reply;
};

TEST(RigProtocol, QueriesAnswerFromTheView) {
    // A leading "+", ";", "|" or "," asks for the extended reply: the command's long name,
    // labelled values and a closing RPRT code. The prefix picks the separator, a newline for "+"
    // and the character itself for the others, but the last line still ends in a newline. Levels
    // have no label in this form. Plain queries give bare values and no RPRT line.
    const Exchange cases[] = {
        {"f", "100600000\n"},
        {"\\get_freq", "100600000\n"},
        {"+f", "get_freq:\nFrequency: 100600000\nRPRT 0\n"},
        {";f", "get_freq:;Frequency: 100600000;RPRT 0\n"},
        {"|m", "get_mode:|Mode: FM|Passband: 30000|RPRT 0\n"},
        {",f", "get_freq:,Frequency: 100600000,RPRT 0\n"},
        {"m", "FM\n30000\n"},
        {"\\get_mode", "FM\n30000\n"},
        {"l STRENGTH", "14\n"},
        {"l SQL", "0.250000\n"},
        {"+l SQL", "get_level: SQL\n0.250000\nRPRT 0\n"},
        {"l RF", "0.500000\n"},
        {"\\get_level STRENGTH", "14\n"},
        {"v", "VFOA\n"},
        {"+v", "get_vfo:\nVFO: VFOA\nRPRT 0\n"},
        {"s", "0\nVFOA\n"},
        {"+s", "get_split_vfo:\nSplit: 0\nTX VFO: VFOA\nRPRT 0\n"},
        {"t", "0\n"},
        {"+t", "get_ptt:\nPTT: 0\nRPRT 0\n"},
        {"\\get_powerstat", "1\n"},
        {"+\\get_powerstat", "get_powerstat:\nPower Status: 1\nRPRT 0\n"},
        {"\\get_lock_mode", "0\n"},
        {"\\chk_vfo", "0\n"},
        {"V VFOA", "RPRT 0\n"},
        {"V currVFO", "RPRT 0\n"},
        {"+V Main", "set_vfo: Main\nRPRT 0\n"},
        {"S 0 VFOA", "RPRT 0\n"},
        {"T 0", "RPRT 0\n"},
        // what terminals and scripts add around a line
        {"f\r", "100600000\n"},
        {"  f \t", "100600000\n"},
    };
    for (const Exchange& c : cases) {
        const RigAnswer answer = rig_answer(c.line, tuned_view());
        EXPECT_EQ(answer.reply, c.line.empty() ? "" : c.reply) << c.line;
        // A query must not produce a request, or the client would be kept waiting for a change
        // that nobody has to make.
        EXPECT_FALSE(answer.request) << c.line;
        EXPECT_FALSE(answer.close) << c.line;
    }
}

// As Hamlib 4.5's client speaks it: set_ant by the antenna's place from 0,
// get_ant answered with the bit of the one in use and the option.
TEST(RigProtocol, AntennasByPlaceAndBit) {
    // With the antenna at place 2 of 0 to 2 in use, the answer is the bit 1 << 2 = 4, while
    // setting takes the place itself. Mixing up the two forms would select the wrong antenna.
    RigView view = tuned_view();
    view.antennas = 3;
    view.antenna = 2;
    EXPECT_EQ(rig_answer("y 1", view).reply, "4\n0\n");
    EXPECT_EQ(rig_answer("+\\get_ant 1", view).reply, "get_ant: 1\nAntCurr: 4\nOption: 0\nRPRT 0\n");
    const std::pair<std::string, std::optional<RigRequest>> asks[] = {
        {"Y 0 0", RigSetAntenna{0}}, {"\\set_ant 1 0", RigSetAntenna{1}}, {"Y 2 0", std::nullopt}};
    // Choosing the antenna already in use needs no work, so it is acknowledged at once and carries
    // no request.
    for (const auto& [line, request] : asks) {
        const RigAnswer answer = rig_answer(line, view);
        EXPECT_TRUE(answer.request == request) << line;
        if (!request) {
            EXPECT_EQ(answer.reply, "RPRT 0\n") << line;  // already in use
        }
    }
    // Place 3 is one past the last of three antennas. Both commands also insist on their
    // arguments: the option after the place when setting, and a number when asking.
    for (const char* line : {"Y 3 0", "Y -1 0", "Y one 0", "Y 0", "y", "y x"}) {
        const RigAnswer answer = rig_answer(line, view);
        EXPECT_EQ(answer.reply, "RPRT -1\n") << line;
        EXPECT_FALSE(answer.request) << line;
    }
    // The same rule holds one step later: the settings are empty when the request names the
    // antenna in use.
    EXPECT_TRUE(rig_settings(RigSetAntenna{1}, view) == RigSettings{.antenna = 1});
    EXPECT_TRUE(rig_settings(RigSetAntenna{2}, view) == RigSettings{});
}

// One view is changed step by step, so the order matters: the checks with the radio lost use the
// -0.4 dB and 145 MHz set before them, and the flag must be cleared before the later squelch
// checks.
TEST(RigProtocol, OffModeAndRoundedValues) {
    RigView view = tuned_view();
    view.mode = DemodMode::Off;
    view.freq_hz = 145000000.4;
    view.strength_db = -54.0f;
    view.squelch_db = -80.0f;
    EXPECT_EQ(rig_answer("m", view).reply, "None\n0\n");
    EXPECT_EQ(rig_answer("f", view).reply, "145000000\n");
    EXPECT_EQ(rig_answer("l STRENGTH", view).reply, "-54\n");
    view.strength_db = -0.4f;  // an integer, as Hamlib reads it: no "-0"
    EXPECT_EQ(rig_answer("l STRENGTH", view).reply, "0\n");
    // While the radio is away nothing is measured or tuned, and it is off.
    view.radio_lost = true;
    // With the radio lost, measuring and tuning fail with code -6 and leave no request behind. The
    // frequency query still answers from the view.
    EXPECT_EQ(rig_answer("l STRENGTH", view).reply, "RPRT -6\n");
    EXPECT_EQ(rig_answer("F 145500000", view).reply, "RPRT -6\n");
    EXPECT_FALSE(rig_answer("F 145500000", view).request);
    EXPECT_EQ(rig_answer("\\get_powerstat", view).reply, "0\n");
    EXPECT_EQ(rig_answer("f", view).reply, "145000000\n");
    view.radio_lost = false;
    // The ends of the squelch scale: the -80 dB set above is 0 and 0 dB is 1.
    EXPECT_EQ(rig_answer("l SQL", view).reply, "0.000000\n");
    view.squelch_db = 0.0f;
    EXPECT_EQ(rig_answer("l SQL", view).reply, "1.000000\n");
    view.mode = DemodMode::WBFM;
    view.bandwidth_hz = 180000.0f;
    // The wide FM mode goes by WFM on the wire, in answers as well as in the commands further
    // down.
    EXPECT_EQ(rig_answer("m", view).reply, "WFM\n180000\n");
}

TEST(RigProtocol, SilenceForEmptyLines) {
    // A line of nothing but blanks, tabs or a carriage return gets no reply at all, not even an
    // error code. A reply here would put the client one answer out of step.
    for (const char* line : {"", "   ", "\r", "\t\r"}) {
        const RigAnswer answer = rig_answer(line, tuned_view());
        EXPECT_EQ(answer.reply, "") << line;
        EXPECT_FALSE(answer.request);
    }
}

TEST(RigProtocol, ChangesBecomeRequestsAcknowledgedOnceApplied) {
    // A request comes with its success and failure texts already made, so whoever applies the
    // change needs to know nothing of the prefix or the echoed command.
    struct Case {
        std::string line;
        RigRequest request;
        std::string reply;
        std::string failed;
    };
    // A passband of -1 means the same as 0 here, so both reach the request as 0. Out-of-range
    // numbers are handled in two ways: a passband or squelch level is pulled to its nearest end,
    // while a frequency such as 1e11 is refused in the table of malformed commands.
    const Case cases[] = {
        {"F 145000000", RigTune{145000000.0}, "RPRT 0\n", "RPRT -5\n"},
        {"F 145000000.000000", RigTune{145000000.0}, "RPRT 0\n", "RPRT -5\n"},
        {"\\set_freq 7074000", RigTune{7074000.0}, "RPRT 0\n", "RPRT -5\n"},
        {"F 0", RigTune{0.0}, "RPRT 0\n", "RPRT -5\n"},
        {"+F 145000000", RigTune{145000000.0}, "set_freq: 145000000\nRPRT 0\n", "set_freq: 145000000\nRPRT -5\n"},
        {"M WFM 0", RigSetMode{DemodMode::WBFM, 0.0f}, "RPRT 0\n", "RPRT -5\n"},
        {"M USB 2400", RigSetMode{DemodMode::USB, 2400.0f}, "RPRT 0\n", "RPRT -5\n"},
        {"M LSB -1", RigSetMode{DemodMode::LSB, 0.0f}, "RPRT 0\n", "RPRT -5\n"},
        {"M AM 8000", RigSetMode{DemodMode::AM, 8000.0f}, "RPRT 0\n", "RPRT -5\n"},
        {";M FM 12000", RigSetMode{DemodMode::FM, 12000.0f}, "set_mode: FM 12000;RPRT 0\n",
         "set_mode: FM 12000;RPRT -5\n"},
        {"L SQL 0.5", RigSetSquelch{0.5f}, "RPRT 0\n", "RPRT -5\n"},
        {"L SQL 0.500000", RigSetSquelch{0.5f}, "RPRT 0\n", "RPRT -5\n"},
        // Beyond the ends: held at the widest passband and the squelch's own range.
        {"M USB 2401e100", RigSetMode{DemodMode::USB, 10e9f}, "RPRT 0\n", "RPRT -5\n"},
        {"L SQL 1.5", RigSetSquelch{1.0f}, "RPRT 0\n", "RPRT -5\n"},
        {"L SQL -1e300", RigSetSquelch{0.0f}, "RPRT 0\n", "RPRT -5\n"},
    };
    for (const Case& c : cases) {
        const RigAnswer answer = rig_answer(c.line, tuned_view());
        // This has to stop the test on failure, since the lines below dereference the request.
        ASSERT_TRUE(answer.request) << c.line;
        // The kind is compared first because std::get throws when the variant holds another
        // alternative, and the index tells more clearly what went wrong.
        EXPECT_EQ(answer.request->index(), c.request.index()) << c.line;
        if (const auto* tune = std::get_if<RigTune>(&c.request)) {
            EXPECT_EQ(std::get<RigTune>(*answer.request).freq_hz, tune->freq_hz) << c.line;
        } else if (const auto* mode = std::get_if<RigSetMode>(&c.request)) {
            EXPECT_EQ(std::get<RigSetMode>(*answer.request).mode, mode->mode) << c.line;
            EXPECT_EQ(std::get<RigSetMode>(*answer.request).passband_hz, mode->passband_hz) << c.line;
        } else {
            EXPECT_EQ(std::get<RigSetSquelch>(*answer.request).level, std::get<RigSetSquelch>(c.request).level);
        }
        EXPECT_EQ(answer.reply, c.reply) << c.line;
        EXPECT_EQ(answer.failed_reply, c.failed) << c.line;
    }
}

TEST(RigProtocol, QuitAcknowledgesAndCloses) {
    for (const char* line : {"q", "Q", "\\quit"}) {
        // The acknowledgement and the close flag come together: the reply has to be sent before
        // the connection is closed.
        const RigAnswer answer = rig_answer(line, tuned_view());
        EXPECT_EQ(answer.reply, "RPRT 0\n") << line;
        EXPECT_TRUE(answer.close) << line;
    }
}

TEST(RigProtocol, MalformedAndUnavailableCommandsGetTheirCode) {
    // Code -1 is for what cannot be understood, and -11 for a well-formed command this receiver
    // does not offer, such as transmitting with "T 1". An extended reply echoes a known command
    // even when its argument is bad, as in "+F abc", but an unknown one such as "+Z" gets the bare
    // code. Control bytes are not echoed either. The string with the NUL needs its explicit
    // length, as a plain literal would end at the NUL and test "f" alone.
    const Exchange cases[] = {
        {"Z", "RPRT -1\n"},
        {"ff", "RPRT -1\n"},
        {"\\nonsense", "RPRT -1\n"},
        {"\\", "RPRT -1\n"},
        {"+", "RPRT -1\n"},
        {"+Z", "RPRT -1\n"},
        {"get_freq", "RPRT -1\n"},
        {"\\set_powerstat 0", "RPRT -1\n"},
        {"f extra", "RPRT -1\n"},
        {"F", "RPRT -1\n"},
        {"F abc", "RPRT -1\n"},
        {"F 145e6x", "RPRT -1\n"},
        {"F nan", "RPRT -1\n"},
        {"F inf", "RPRT -1\n"},
        {"F -5", "RPRT -1\n"},
        {"F 1e11", "RPRT -1\n"},
        {"F 1 2", "RPRT -1\n"},
        {"+F abc", "set_freq: abc\nRPRT -1\n"},
        {"M", "RPRT -1\n"},
        {"M FM", "RPRT -1\n"},
        {"M PKTUSB 500", "RPRT -1\n"},
        {"M fm 0", "RPRT -1\n"},
        {"M None 0", "RPRT -1\n"},
        {"M FM wide", "RPRT -1\n"},
        {"M FM -2", "RPRT -1\n"},
        {"l", "RPRT -1\n"},
        {"l FOO", "RPRT -1\n"},
        {"l strength", "RPRT -1\n"},
        {"L SQL", "RPRT -1\n"},
        {"L SQL abc", "RPRT -1\n"},
        {"L SQL nan", "RPRT -1\n"},
        {"L FOO 1", "RPRT -1\n"},
        {"L STRENGTH 5", "RPRT -11\n"},
        {"+L STRENGTH 5", "set_level: STRENGTH 5\nRPRT -11\n"},
        {"V", "RPRT -1\n"},
        {"V VFOB", "RPRT -1\n"},
        {"S 1 VFOB", "RPRT -11\n"},
        {"S x VFOA", "RPRT -1\n"},
        {"T 1", "RPRT -11\n"},
        {"T x", "RPRT -1\n"},
        {"\x1b[2J", "RPRT -1\n"},
        {"\x1b]0;title\x07", "RPRT -1\n"},
        {std::string("f\0", 2), "RPRT -1\n"},
        {"\xff\xfe", "RPRT -1\n"},
    };
    for (const Exchange& c : cases) {
        const RigAnswer answer = rig_answer(c.line, tuned_view());
        EXPECT_EQ(answer.reply, c.reply) << c.line;
        EXPECT_FALSE(answer.request) << c.line;
        EXPECT_FALSE(answer.close) << c.line;
    }
}

// g MEM scans the bookmarks, g VFO the ranges, g STOP stops; Hamlib's other
// scans are not this receiver's.
TEST(RigProtocol, ScanStartsAndStopsAndRefusesTheScansItHasNot) {
    struct Case {
        std::string line;
        std::optional<RigScanAction> action;
        std::string reply;
    };
    // The number after the scan's name must be a whole number, but its value changes nothing here:
    // MEM 0 and MEM 12 give the same request. Names are matched by case, so "mem" is unknown (-1),
    // whereas PROG is known and not offered (-11).
    const Case cases[] = {
        {"g MEM 0", RigScanAction::Bookmarks, "RPRT 0\n"},
        {"\\scan VFO 0", RigScanAction::Ranges, "RPRT 0\n"},
        {"g STOP 0", RigScanAction::Stop, "RPRT 0\n"},
        {"g MEM 12", RigScanAction::Bookmarks, "RPRT 0\n"},
        {"+g VFO 0", RigScanAction::Ranges, "scan: VFO 0\nRPRT 0\n"},
        {"g PROG 0", std::nullopt, "RPRT -11\n"},
        {"g PRIO 0", std::nullopt, "RPRT -11\n"},
        {"g mem 0", std::nullopt, "RPRT -1\n"},
        {"g MEM", std::nullopt, "RPRT -1\n"},
        {"g MEM x", std::nullopt, "RPRT -1\n"},
        {"g MEM 0.5", std::nullopt, "RPRT -1\n"},
    };
    for (const Case& c : cases) {
        const RigAnswer answer = rig_answer(c.line, tuned_view());
        EXPECT_EQ(answer.reply, c.reply) << c.line;
        // Presence must match before the rest is read. Refused scans end at the next line, as they
        // have no request to dereference.
        ASSERT_EQ(answer.request.has_value(), c.action.has_value()) << c.line;
        if (!c.action) continue;
        EXPECT_TRUE(*answer.request == RigRequest{RigScan{*c.action}}) << c.line;
        // Starting a scan can still be turned down later, so the request carries a third text with
        // code -9 beside success and failure.
        EXPECT_NE(answer.rejected_reply.find("RPRT -9\n"), std::string::npos) << c.line;
        EXPECT_TRUE(rig_settings(*answer.request, tuned_view()) == RigSettings{.scan = *c.action}) << c.line;
    }
}

// GQRX's recording extensions, as GQRX answers them.
TEST(RigProtocol, GqrxRecordStartsAndStopsTheWavRecording) {
    struct Case {
        std::string line;
        std::optional<bool> on;
        std::string reply;
    };
    // AOS and LOS are short forms of RECORD 1 and RECORD 0 and give the same requests. They take
    // no argument and, like the function name, are matched by case.
    const Case cases[] = {
        {"U RECORD 1", true, "RPRT 0\n"},
        {"U RECORD 0", false, "RPRT 0\n"},
        {"AOS", true, "RPRT 0\n"},
        {"LOS", false, "RPRT 0\n"},
        {"\\set_func RECORD 1", true, "RPRT 0\n"},
        {"+AOS", true, "AOS:\nRPRT 0\n"},
        {"U RECORD 2", std::nullopt, "RPRT -1\n"},
        {"AOS 1", std::nullopt, "RPRT -1\n"},
        {"aos", std::nullopt, "RPRT -1\n"},
        {"u record", std::nullopt, "RPRT -1\n"},
    };
    for (const Case& c : cases) {
        const RigAnswer answer = rig_answer(c.line, tuned_view());
        EXPECT_EQ(answer.reply, c.reply) << c.line;
        ASSERT_EQ(answer.request.has_value(), c.on.has_value()) << c.line;
        if (c.on) {
            EXPECT_TRUE(*answer.request == RigRequest{RigRecord{*c.on}}) << c.line;
        }
    }
    RigView recording = tuned_view();
    EXPECT_EQ(rig_answer("u RECORD", recording).reply, "0\n");
    recording.recording = true;
    EXPECT_EQ(rig_answer("u RECORD", recording).reply, "1\n");
    // Asking for the recording state that already holds gives empty settings, so a repeated start
    // does not disturb a recording in progress.
    EXPECT_TRUE(rig_settings(RigRecord{false}, recording) == RigSettings{.recording = false});
    EXPECT_TRUE(rig_settings(RigRecord{true}, recording) == RigSettings{});
}

// Hamlib's RF level is the overall gain from 0 to 1, held there.
TEST(RigProtocol, TheRfLevelSetsTheGain) {
    // A level outside 0 to 1 is held at the nearer end: 1.5 becomes 1 and -1 becomes 0. Text that
    // is no number is refused instead.
    const std::pair<const char*, float> cases[] = {{"L RF 0.25", 0.25f}, {"L RF 1.5", 1.0f}, {"L RF -1", 0.0f}};
    for (const auto& [line, level] : cases) {
        const RigAnswer answer = rig_answer(line, tuned_view());
        ASSERT_TRUE(answer.request) << line;
        EXPECT_TRUE(*answer.request == RigRequest{RigSetGain{level}}) << line;
    }
    EXPECT_EQ(rig_answer("L RF loud", tuned_view()).reply, "RPRT -1\n");
}

// What Hamlib 4.5's client reads at start-up, taken apart as it does.
TEST(RigProtocol, DumpStateHasTheLayoutTheClientReads) {
    // The client reads this answer by position, so the test does too. An added or missing line
    // shifts everything after it, and most checks below would then fail together.
    std::istringstream in(rig_dump_state());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Fixed positions are read from here on, so a short answer must stop the test before an index
    // runs past the end.
    ASSERT_GE(lines.size(), 30u);
    EXPECT_EQ(lines[0], "1");  // protocol version
    EXPECT_EQ(lines[1], "2");  // model: NET rigctl
    // One receive range with 7 fields, then the end marker; no transmit range.
    std::istringstream range(lines[3]);
    // The start values of -1 make a failed read visible, since 0 is the expected lower limit.
    double start = -1, stop = -1;
    std::string modes;
    range >> start >> stop >> modes;
    EXPECT_EQ(start, 0.0);
    EXPECT_EQ(stop, kRigMaxFreqHz);
    // AM, CW, USB, LSB, FM, WFM, CWR
    constexpr unsigned long kModes = 0x1u | 0x2u | 0x4u | 0x8u | 0x20u | 0x40u | 0x80u;
    // Base 16 also accepts the 0x prefix. The seven bits add up to 0xef, the same mask that stands
    // before the tuning step below.
    EXPECT_EQ(std::stoul(modes, nullptr, 16), kModes);
    // The first row of zeros ends the list of receive ranges. The second ends the list of transmit
    // ranges, which is empty.
    EXPECT_EQ(lines[4], "0 0 0 0 0 0 0");
    EXPECT_EQ(lines[5], "0 0 0 0 0 0 0");
    // A text that is not found gives lines.size(), so a result below that size proves the line is
    // present, wherever it stands.
    const auto at = [&](const std::string& text) {
        return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), text) - lines.begin());
    };
    // Tuning steps for every mode, then the filters: CW and CWR at 500 Hz.
    EXPECT_EQ(lines[6], "0xef 1");
    EXPECT_EQ(lines[7], "0 0");
    const auto filters = lines.begin() + 8;
    const auto filters_stop = std::find(filters, lines.end(), "0 0");
    // The mask 0x82 is CWR (0x80) together with CW (0x02).
    EXPECT_NE(std::find(filters, filters_stop, "0x82 500"), filters_stop);
    const auto filters_end = static_cast<std::size_t>(filters_stop - lines.begin());
    // After max RIT, XIT, IF shift, announces and the preamplifier and
    // attenuator lines: functions get and set, levels get and set, parameters.
    ASSERT_GE(lines.size(), filters_end + 13);
    // The masks are written as bit positions so that a function can be added or dropped singly.
    // The same set can be read and written, hence one mask for two lines.
    constexpr unsigned long kFunctions = (1ul << 1) | (1ul << 5) | (1ul << 8) | (1ul << 13);  // NB TSQL ANF MN
    constexpr unsigned long kSetLevels =
        (1ul << 4) | (1ul << 5) | (1ul << 11) | (1ul << 15) | (1ul << 17);  // RF SQL CWPITCH NOTCHF AGC
    // Strength is measured and cannot be set, so it is the one bit by which the two level masks
    // differ.
    constexpr unsigned long kGetLevels = kSetLevels | (1ul << 30);                               // and STRENGTH
    // Seven lines on from the filters' end marker: the marker itself and the six lines named
    // above. The six masks then take up filters_end + 7 to filters_end + 12, which is why at least
    // filters_end + 13 lines are required.
    const std::size_t funcs = filters_end + 7;
    EXPECT_EQ(std::stoul(lines[funcs], nullptr, 16), kFunctions);
    EXPECT_EQ(std::stoul(lines[funcs + 1], nullptr, 16), kFunctions);
    EXPECT_EQ(std::stoul(lines[funcs + 2], nullptr, 16), kGetLevels);
    EXPECT_EQ(std::stoul(lines[funcs + 3], nullptr, 16), kSetLevels);
    EXPECT_EQ(std::stoul(lines[funcs + 4], nullptr, 16), 0ul);
    EXPECT_EQ(std::stoul(lines[funcs + 5], nullptr, 16), 0ul);
    EXPECT_LT(at("has_set_freq=1"), lines.size());
    EXPECT_LT(at("has_get_vfo=1"), lines.size());
    EXPECT_EQ(lines.back(), "done");
    // The plain answer is the text itself.
    EXPECT_EQ(rig_answer("\\dump_state", tuned_view()).reply, rig_dump_state());
}

// ---------------------------------------------------------------- channel controls

// CW at 500 Hz, medium AGC, pitch 650 Hz, the manual notch on at 1200 Hz, the
// noise blanker on, tone squelch on at 88.5 Hz.
RigView cw_view() {
    // Has nearly all controls on and away from zero, so that an answer taken from the wrong field
    // shows. The automatic notch is left off to have a function that answers 0.
    RigView view = tuned_view();
    view.mode = DemodMode::CW;
    view.bandwidth_hz = 500.0f;
    view.channel = ChannelControls{.agc = AgcSpeed::Medium,
                                   .cw_pitch_hz = 650.0f,
                                   .notch = true,
                                   .notch_hz = 1200.0f,
                                   .auto_notch = false,
                                   .noise_blanker = true,
                                   .tone_squelch = true,
                                   .ctcss_tenth_hz = 885};
    return view;
}

TEST(RigChannelControls, QueriesAnswerFromTheView) {
    // Speeds are answered as numbers, functions as 0 or 1, and the tone in tenths of a hertz, so
    // 885 is 88.5 Hz. Only the tone has a label in the extended form; levels and functions give
    // the bare value.
    const Exchange cases[] = {
        {"m", "CW\n500\n"},
        {"+m", "get_mode:\nMode: CW\nPassband: 500\nRPRT 0\n"},
        {"l AGC", "5\n"},
        {";l AGC", "get_level: AGC;5;RPRT 0\n"},
        {"l CWPITCH", "650\n"},
        {"\\get_level CWPITCH", "650\n"},
        {"l NOTCHF", "1200\n"},
        {"+l NOTCHF", "get_level: NOTCHF\n1200\nRPRT 0\n"},
        {"u MN", "1\n"},
        {"u ANF", "0\n"},
        {"u NB", "1\n"},
        {"u TSQL", "1\n"},
        {"\\get_func NB", "1\n"},
        {"+u NB", "get_func: NB\n1\nRPRT 0\n"},
        {"|u ANF", "get_func: ANF|0|RPRT 0\n"},
        {"\\get_ctcss_sql", "885\n"},
        {"+\\get_ctcss_sql", "get_ctcss_sql:\nCTCSS Sql: 885\nRPRT 0\n"},
        {",\\get_ctcss_sql", "get_ctcss_sql:,CTCSS Sql: 885,RPRT 0\n"},
    };
    for (const Exchange& c : cases) {
        const RigAnswer answer = rig_answer(c.line, cw_view());
        EXPECT_EQ(answer.reply, c.reply) << c.line;
        EXPECT_FALSE(answer.request) << c.line;
    }
    // Each speed as Hamlib numbers it; CWR by its name; nothing on, no tone.
    RigView view = tuned_view();
    // The numbers do not follow the speed: fast is 2, slow is 3 and medium is 5. Converting by the
    // order of the enum would therefore give wrong answers.
    const std::pair<AgcSpeed, const char*> speeds[] = {
        {AgcSpeed::Off, "0\n"}, {AgcSpeed::Fast, "2\n"}, {AgcSpeed::Medium, "5\n"}, {AgcSpeed::Slow, "3\n"}};
    for (const auto& [speed, reply] : speeds) {
        view.channel.agc = speed;
        EXPECT_EQ(rig_answer("l AGC", view).reply, reply) << display_text(speed);
    }
    view.mode = DemodMode::CWR;
    view.bandwidth_hz = 250.0f;
    EXPECT_EQ(rig_answer("m", view).reply, "CWR\n250\n");
    // A view whose channel controls were not set answers 0 for the functions and for the tone.
    for (const char* line : {"u MN", "u ANF", "u NB", "u TSQL", "\\get_ctcss_sql"}) {
        EXPECT_EQ(rig_answer(line, view).reply, "0\n") << line;
    }
    // A pitch between whole hertz is read as Hamlib's integer.
    view.channel.cw_pitch_hz = 650.6f;
    // Only the answer is rounded. A pitch that is set keeps its fraction, as the 812.5 Hz case
    // below shows.
    EXPECT_EQ(rig_answer("l CWPITCH", view).reply, "651\n");
}

TEST(RigChannelControls, ChangesBecomeRequestsAcknowledgedOnceApplied) {
    struct Case {
        std::string line;
        RigRequest request;
        std::string reply;
        std::string failed;
        std::string rejected;
    };
    // Seven AGC numbers map onto four speeds: 1 joins fast, 6 joins medium and 7 joins slow. A
    // speed may be written as 2.0 because its value is whole. A tone of 0 is a valid request that
    // stands for no tone. The pitch and the notch frequency are passed on as given, apart from the
    // hold at 1e10.
    const Case cases[] = {
        {"M CW 500", RigSetMode{DemodMode::CW, 500.0f}, "RPRT 0\n", "RPRT -5\n", "RPRT -9\n"},
        {"M CWR 0", RigSetMode{DemodMode::CWR, 0.0f}, "RPRT 0\n", "RPRT -5\n", "RPRT -9\n"},
        {"L AGC 0", RigSetAgc{AgcSpeed::Off}, "RPRT 0\n", "RPRT -5\n", "RPRT -9\n"},
        {"L AGC 2", RigSetAgc{AgcSpeed::Fast}, "RPRT 0\n", "RPRT -5\n", "RPRT -9\n"},
        {"L AGC 5", RigSetAgc{AgcSpeed::Medium}, "RPRT 0\n", "RPRT -5\n", "RPRT -9\n"},
        {"L AGC 3", RigSetAgc{AgcSpeed::Slow}, "RPRT 0\n", "RPRT -5\n", "RPRT -9\n"},
        // superfast, auto and long: the nearest speed
        {"L AGC 1", RigSetAgc{AgcSpeed::Fast}, "RPRT 0\n", "RPRT -5\n", "RPRT -9\n"},
        {"L AGC 6", RigSetAgc{AgcSpeed::Medium}, "RPRT 0\n", "RPRT -5\n", "RPRT -9\n"},
        {"L AGC 7", RigSetAgc{AgcSpeed::Slow}, "RPRT 0\n", "RPRT -5\n", "RPRT -9\n"},
        {"L AGC 2.0", RigSetAgc{AgcSpeed::Fast}, "RPRT 0\n", "RPRT -5\n", "RPRT -9\n"},
        {"+L AGC 2", RigSetAgc{AgcSpeed::Fast}, "set_level: AGC 2\nRPRT 0\n", "set_level: AGC 2\nRPRT -5\n",
         "set_level: AGC 2\nRPRT -9\n"},
        {"L CWPITCH 650", RigSetCwPitch{650.0f}, "RPRT 0\n", "RPRT -5\n", "RPRT -9\n"},
        {"\\set_level CWPITCH 812.5", RigSetCwPitch{812.5f}, "RPRT 0\n", "RPRT -5\n", "RPRT -9\n"},
        // Beyond the UI's range: it clamps; beyond 10 GHz held there first.
        {"L CWPITCH 1e300", RigSetCwPitch{1e10f}, "RPRT 0\n", "RPRT -5\n", "RPRT -9\n"},
        {"L NOTCHF 1200", RigSetNotchFrequency{1200.0f}, "RPRT 0\n", "RPRT -5\n", "RPRT -9\n"},
        {"L NOTCHF 0", RigSetNotchFrequency{0.0f}, "RPRT 0\n", "RPRT -5\n", "RPRT -9\n"},
        {"U MN 1", RigSetFunction{RigFunction::ManualNotch, true}, "RPRT 0\n", "RPRT -5\n", "RPRT -9\n"},
        {"U MN 0", RigSetFunction{RigFunction::ManualNotch, false}, "RPRT 0\n", "RPRT -5\n", "RPRT -9\n"},
        {"U ANF 1", RigSetFunction{RigFunction::AutoNotch, true}, "RPRT 0\n", "RPRT -5\n", "RPRT -9\n"},
        {"\\set_func NB 0", RigSetFunction{RigFunction::NoiseBlanker, false}, "RPRT 0\n", "RPRT -5\n",
         "RPRT -9\n"},
        {";U NB 1", RigSetFunction{RigFunction::NoiseBlanker, true}, "set_func: NB 1;RPRT 0\n",
         "set_func: NB 1;RPRT -5\n", "set_func: NB 1;RPRT -9\n"},
        {"U TSQL 1", RigSetFunction{RigFunction::ToneSquelch, true}, "RPRT 0\n", "RPRT -5\n", "RPRT -9\n"},
        {"U TSQL 0", RigSetFunction{RigFunction::ToneSquelch, false}, "RPRT 0\n", "RPRT -5\n", "RPRT -9\n"},
        {"\\set_ctcss_sql 1000", RigSetToneSquelch{1000}, "RPRT 0\n", "RPRT -5\n", "RPRT -9\n"},
        {"\\set_ctcss_sql 670", RigSetToneSquelch{670}, "RPRT 0\n", "RPRT -5\n", "RPRT -9\n"},
        {"\\set_ctcss_sql 2541", RigSetToneSquelch{2541}, "RPRT 0\n", "RPRT -5\n", "RPRT -9\n"},
        {"\\set_ctcss_sql 0", RigSetToneSquelch{0}, "RPRT 0\n", "RPRT -5\n", "RPRT -9\n"},
        {"+\\set_ctcss_sql 885", RigSetToneSquelch{885}, "set_ctcss_sql: 885\nRPRT 0\n",
         "set_ctcss_sql: 885\nRPRT -5\n", "set_ctcss_sql: 885\nRPRT -9\n"},
    };
    for (const Case& c : cases) {
        const RigAnswer answer = rig_answer(c.line, cw_view());
        ASSERT_TRUE(answer.request) << c.line;
        // This compares the whole variant, so a wrong kind and a wrong value both fail here.
        EXPECT_TRUE(*answer.request == c.request) << c.line;
        EXPECT_EQ(answer.reply, c.reply) << c.line;
        EXPECT_EQ(answer.failed_reply, c.failed) << c.line;
        EXPECT_EQ(answer.rejected_reply, c.rejected) << c.line;
    }
}

TEST(RigChannelControls, BadArgumentsAndUnknownNamesAreRefused) {
    // A state with no tone to fall back on: turning tone squelch on is refused with -9 straight
    // away, whereas cw_view() with its 88.5 Hz accepts the same command.
    RigView no_tone = cw_view();
    no_tone.channel.ctcss_tenth_hz = 0;
    no_tone.channel.tone_squelch = false;
    struct Case {
        std::string line;
        std::string reply;
        // The view is part of the case because the same line can be valid or refused depending on
        // whether a tone was chosen.
        RigView view;
    };
    // Two codes are told apart: -1 says the line itself is wrong, and -9 says a correct line
    // cannot be met in the present state. The tone must match a standard one exactly, so 886 is
    // not moved to the neighbouring 885.
    const Case cases[] = {
        // AGC values that are no speed: user (4), on (8), none (9), beyond
        {"L AGC 4", "RPRT -1\n", cw_view()},
        {"L AGC 8", "RPRT -1\n", cw_view()},
        {"L AGC 9", "RPRT -1\n", cw_view()},
        {"L AGC -1", "RPRT -1\n", cw_view()},
        {"L AGC 2.5", "RPRT -1\n", cw_view()},
        {"L AGC fast", "RPRT -1\n", cw_view()},
        {"L AGC", "RPRT -1\n", cw_view()},
        {"L CWPITCH -700", "RPRT -1\n", cw_view()},
        {"L CWPITCH nan", "RPRT -1\n", cw_view()},
        {"L NOTCHF x", "RPRT -1\n", cw_view()},
        {"l cwpitch", "RPRT -1\n", cw_view()},
        {"u", "RPRT -1\n", cw_view()},
        {"u FOO", "RPRT -1\n", cw_view()},
        {"u NR", "RPRT -1\n", cw_view()},
        {"u nb", "RPRT -1\n", cw_view()},
        {"U FOO 1", "RPRT -1\n", cw_view()},
        {"+U FOO 1", "set_func: FOO 1\nRPRT -1\n", cw_view()},
        {"U NB", "RPRT -1\n", cw_view()},
        {"U NB 2", "RPRT -1\n", cw_view()},
        {"U NB on", "RPRT -1\n", cw_view()},
        {"U NB 1 1", "RPRT -1\n", cw_view()},
        // Tone squelch on with no tone ever chosen: nothing to turn on.
        {"U TSQL 1", "RPRT -9\n", no_tone},
        {"+U TSQL 1", "set_func: TSQL 1\nRPRT -9\n", no_tone},
        // Not a standard tone (88.6 Hz, 100 Hz written in hertz), not a whole number, none at all.
        {"\\set_ctcss_sql 886", "RPRT -1\n", cw_view()},
        {"\\set_ctcss_sql 100", "RPRT -1\n", cw_view()},
        {"\\set_ctcss_sql 885.5", "RPRT -1\n", cw_view()},
        {"\\set_ctcss_sql -885", "RPRT -1\n", cw_view()},
        {"\\set_ctcss_sql 70000", "RPRT -1\n", cw_view()},
        {"\\set_ctcss_sql", "RPRT -1\n", cw_view()},
        {"\\get_ctcss_sql 885", "RPRT -1\n", cw_view()},
        {"M CW", "RPRT -1\n", cw_view()},
        {"M cw 500", "RPRT -1\n", cw_view()},
    };
    for (const Case& c : cases) {
        const RigAnswer answer = rig_answer(c.line, c.view);
        EXPECT_EQ(answer.reply, c.reply) << c.line;
        EXPECT_FALSE(answer.request) << c.line;
    }
}

// ---------------------------------------------------------------- the UI side

TEST(RigSettings, AreWhatTheRequestAsksFor) {
    const RigView now = tuned_view();  // FM, 30 kHz, -60 dB, 100.6 MHz
    struct Case {
        const char* name;
        RigRequest request;
        RigSettings wanted;
    };
    // An empty result means there is nothing to do. A new mode brings its own width, so USB with
    // 3000 Hz sets just the mode, while 2400 Hz must be named as well. With the mode unchanged, a
    // passband of 0 keeps the present width. A squelch level of 0.5 becomes -80 + 0.5 * 80 = -40
    // dB, and 0.25 is the -60 dB already set.
    const Case cases[] = {
        {"tune", RigTune{145000000.0}, {.channel_hz = 145000000.0}},
        {"tune where it is", RigTune{100600000.0}, {}},
        {"same mode, keep", RigSetMode{DemodMode::FM, 0.0f}, {}},
        {"same mode, narrower", RigSetMode{DemodMode::FM, 12000.0f}, {.bandwidth_hz = 12000.0f}},
        {"next mode", RigSetMode{DemodMode::WBFM, 0.0f}, {.mode = DemodMode::WBFM}},
        {"round the cycle", RigSetMode{DemodMode::AM, 0.0f}, {.mode = DemodMode::AM}},
        {"mode and its default width", RigSetMode{DemodMode::USB, 3000.0f}, {.mode = DemodMode::USB}},
        {"mode and width", RigSetMode{DemodMode::USB, 2400.0f},
         {.mode = DemodMode::USB, .bandwidth_hz = 2400.0f}},
        {"squelch", RigSetSquelch{0.5f}, {.squelch_db = -40.0f}},
        {"squelch as it is", RigSetSquelch{0.25f}, {}},
        {"RF level", RigSetGain{0.75f}, {.gain_level = 0.75f}},
    };
    for (const Case& c : cases) EXPECT_TRUE(rig_settings(c.request, now) == c.wanted) << c.name;
}

// The controls whole, with the one change made; nothing when nothing changes.
TEST(RigSettings, ChannelControlsAreTheViewsWithTheChangeMade) {
    const RigView now = cw_view();
    // Builds the expected result from a copy of the view's controls with one field altered.
    // Because the controls are compared whole, a request that disturbs a second field fails.
    const auto with = [&](auto change) {
        ChannelControls controls = now.channel;
        change(controls);
        return RigSettings{.channel = controls};
    };
    // Used where turning tone squelch on has no tone to work with. The result must be empty rather
    // than a squelch switched on at 0 Hz.
    RigView no_tone = now;
    no_tone.channel.tone_squelch = false;
    no_tone.channel.ctcss_tenth_hz = 0;
    struct Case {
        const char* name;
        RigRequest request;
        RigSettings wanted;
        RigView view;
    };
    // The tone and its switch are kept apart: switching off, whether by function or by tone 0,
    // leaves 885 in place for the next time, while naming a tone switches the squelch on if it was
    // off. The CW row expects no bandwidth, since 500 Hz is the width that comes with the mode.
    const Case cases[] = {
        {"mode CW from FM", RigSetMode{DemodMode::CW, 500.0f}, {.mode = DemodMode::CW}, tuned_view()},
        {"mode CWR, narrower", RigSetMode{DemodMode::CWR, 250.0f}, {.mode = DemodMode::CWR, .bandwidth_hz = 250.0f},
         now},
        {"AGC", RigSetAgc{AgcSpeed::Slow}, with([](ChannelControls& c) { c.agc = AgcSpeed::Slow; }), now},
        {"AGC as it is", RigSetAgc{AgcSpeed::Medium}, {}, now},
        {"pitch", RigSetCwPitch{800.0f}, with([](ChannelControls& c) { c.cw_pitch_hz = 800.0f; }), now},
        {"pitch as it is", RigSetCwPitch{650.0f}, {}, now},
        {"notch frequency", RigSetNotchFrequency{300.0f}, with([](ChannelControls& c) { c.notch_hz = 300.0f; }), now},
        {"notch off", RigSetFunction{RigFunction::ManualNotch, false},
         with([](ChannelControls& c) { c.notch = false; }), now},
        {"notch on as it is", RigSetFunction{RigFunction::ManualNotch, true}, {}, now},
        {"automatic notch", RigSetFunction{RigFunction::AutoNotch, true},
         with([](ChannelControls& c) { c.auto_notch = true; }), now},
        {"blanker off", RigSetFunction{RigFunction::NoiseBlanker, false},
         with([](ChannelControls& c) { c.noise_blanker = false; }), now},
        {"tone squelch off keeps the tone", RigSetFunction{RigFunction::ToneSquelch, false},
         with([](ChannelControls& c) { c.tone_squelch = false; }), now},
        {"tone squelch on without a tone", RigSetFunction{RigFunction::ToneSquelch, true}, {}, no_tone},
        {"a tone turns tone squelch on", RigSetToneSquelch{1318},
         with([](ChannelControls& c) { c.ctcss_tenth_hz = 1318; }), now},
        {"tone 0 turns it off and keeps the tone", RigSetToneSquelch{0},
         with([](ChannelControls& c) { c.tone_squelch = false; }), now},
    };
    for (const Case& c : cases) EXPECT_TRUE(rig_settings(c.request, c.view) == c.wanted) << c.name;

    // From no tone: the first tone both chosen and on.
    const RigSettings first = rig_settings(RigSetToneSquelch{670}, no_tone);
    // The optional must be filled before it is dereferenced below.
    ASSERT_TRUE(first.channel);
    EXPECT_TRUE(first.channel->tone_squelch);
    EXPECT_EQ(first.channel->ctcss_tenth_hz, 670);
    // Tenths of a hertz become hertz: 670 / 10 = 67.0.
    EXPECT_EQ(first.channel->tone_squelch_hz(), 67.0f);
}

// A carrier through the real spectrum processor, read as the S-meter reads it.
class ChannelStrength : public ::testing::Test {
protected:
    // With 1024 bins over 2.4 MHz a bin is 2343.75 Hz wide. A carrier at 100 kHz falls at bin
    // 42.67, between two bins, which is why the single-bin reading below needs a wide tolerance.
    static constexpr double kRate = 2400000.0;
    static constexpr std::size_t kSize = 1024;

    static SpectrumFrame spectrum_of(double amplitude, double freq_hz) {
        // A new processor per call keeps one carrier from leaving traces in the next frame.
        DspProcessor processor(kSize, 1.0f);
        IqBlock block(kSize);
        for (std::size_t i = 0; i < kSize; ++i) {
            // Cosine and sine of the same phase form a single carrier at a positive frequency. A
            // real cosine alone would put half the amplitude at the mirrored negative frequency.
            const double phase = 2.0 * std::numbers::pi * freq_hz * static_cast<double>(i) / kRate;
            block[i] = IqSample(static_cast<float>(amplitude * std::cos(phase)),
                                static_cast<float>(amplitude * std::sin(phase)));
        }
        return processor.process(block);
    }
};

TEST_F(ChannelStrength, ReadsTheCarrierAgainstS9) {
    struct Case {
        double amplitude;
        double expected_db;
    };
    // S9 is a carrier of 0.01 of full scale; 10 dB steps from there.
    for (const Case& c : {Case{0.01, 0.0}, Case{0.1, 20.0}, Case{0.0316, 10.0}, Case{0.001, -20.0}}) {
        // The expected value is 20 * log10(amplitude / 0.01), so 0.1 gives 20 dB and 0.001 gives
        // -20 dB. The carrier is 1 kHz off the tuned frequency, well inside the 30 kHz passband,
        // and its power is spread over several bins that have to be summed.
        const SpectrumFrame frame = spectrum_of(c.amplitude, 101000.0);
        EXPECT_NEAR(channel_strength_db(frame, kRate, 100000.0, 30000.0f, DemodMode::FM), c.expected_db, 0.5)
            << c.amplitude;
    }
}

TEST_F(ChannelStrength, CountsOnlyThePassband) {
    // The carrier is 10 kHz above the tuned frequency. With a 20 kHz width the upper sideband
    // covers 100 to 120 kHz and holds it, while the lower covers 80 to 100 kHz and does not.
    const SpectrumFrame frame = spectrum_of(0.1, 110000.0);
    const float usb = channel_strength_db(frame, kRate, 100000.0, 20000.0f, DemodMode::USB);
    const float lsb = channel_strength_db(frame, kRate, 100000.0, 20000.0f, DemodMode::LSB);
    EXPECT_NEAR(usb, 20.0f, 0.5f);
    // A margin is asked for rather than silence, because a carrier in a finite block leaks a
    // little into distant bins.
    EXPECT_LT(lsb, usb - 25.0f);
    // Narrower than a bin: the bin under the tuned frequency, which holds
    // two thirds of a centred carrier's power (-1.8 dB) less the scalloping.
    EXPECT_NEAR(channel_strength_db(spectrum_of(0.1, 100000.0), kRate, 100000.0, 0.0f, DemodMode::Off), 18.5f, 1.5f);
    // A channel outside the band, an empty frame, no power, a broken bin: S0.
    EXPECT_EQ(channel_strength_db(frame, kRate, 2000000.0, 30000.0f, DemodMode::FM), kRigS0Db);
    EXPECT_EQ(channel_strength_db({}, kRate, 0.0, 30000.0f, DemodMode::FM), kRigS0Db);
    EXPECT_EQ(channel_strength_db(SpectrumFrame(kSize, -100.0f), kRate, 0.0, 30000.0f, DemodMode::FM), kRigS0Db);
    SpectrumFrame broken = frame;
    // NaN spreads through sums and fails comparisons, so without special handling the reading
    // would be NaN. It has to come out as S0.
    for (float& bin : broken) bin = std::nanf("");
    EXPECT_EQ(channel_strength_db(broken, kRate, 100000.0, 30000.0f, DemodMode::FM), kRigS0Db);
}

// ---------------------------------------------------------------- the server

// One client connection over loopback.
class Connection {
public:
    explicit Connection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The result is kept instead of checked here, since a constructor cannot use the fatal
        // assertions; tests ask connected() where it matters.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    // The object owns its socket. A copy would close the same descriptor twice, and the second
    // close could hit one that had been reused in between.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }

    bool connected() const { return connected_; }
    // MSG_NOSIGNAL turns a send to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. The result is dropped on purpose: some tests go on sending after
    // the server may have hung up.
    void send(const std::string& text) { (void)!::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
    // May be called more than once. The -1 makes the destructor's call harmless after a test has
    // closed the connection itself.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Ends the sending direction alone, so the server sees the end of input while its answers can
    // still be received.
    void shutdown_sending() { ::shutdown(fd_, SHUT_WR); }

    // Reads until `wanted` bytes arrived, the peer closed, or the time-out.
    std::string receive(std::size_t wanted, std::chrono::milliseconds timeout = 5000ms) {
        std::string text;
        // One deadline covers the whole call. The remaining time is worked out anew in each round,
        // so bytes that trickle in cannot stretch the wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (text.size() < wanted) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) break;
            pollfd p{fd_, POLLIN, 0};
            // A time-out leaves peer_closed_ as it was. Tests can thus tell a silent server from
            // one that hung up, though both may return an empty text.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[4096];
            // The read may bring more than was wanted, and the surplus is returned too. An
            // unexpected extra answer therefore shows up in the comparison instead of being lost.
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // Zero is an orderly close and a negative value an error such as a reset connection.
            // Both count as closed.
            if (n <= 0) {
                peer_closed_ = true;
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }
    // Takes just the length of the expected text and returns what really came, so the caller still
    // has to compare.
    std::string receive(const std::string& expected) { return receive(expected.size()); }
    bool peer_closed() const { return peer_closed_; }

private:
    int fd_;
    bool connected_ = false;
    bool peer_closed_ = false;
};

class RigServing : public ::testing::Test {
protected:
    void start(std::size_t max_clients = 32, std::chrono::milliseconds timeout = 2000ms,
               std::chrono::milliseconds idle_timeout = std::chrono::minutes(5)) {
        auto channel = make_channel<RigChange>(0);
        auto results = make_channel<RigResult>(0);
        // The fixture keeps the receiving end of the changes and the sending end of the results.
        // The opposite ends go to the server.
        changes = std::move(channel.receiver);
        results_sender = std::move(results.sender);
        view = std::make_shared<RigViewCell>();
        current = tuned_view();
        // Published before the server starts, so that the first query already finds a state to
        // answer from.
        view->publish(current);
        // Port 0 lets the system pick a free port, which keeps parallel runs from colliding. Tests
        // read the number back through server->port().
        auto started = RigServer::start(RigServer::Settings{.bind = "127.0.0.1",
                                                            .port = 0,
                                                            .max_clients = max_clients,
                                                            .apply_timeout = timeout,
                                                            .idle_timeout = idle_timeout},
                                        std::move(channel.sender), std::move(results.receiver), view);
        ASSERT_TRUE(started.ok()) << started.error();
        server = std::move(started).value();
    }

    // Stands in for the UI loop: applies every change that arrives within the
    // time-out to the view, publishes it and sends the verdict (a frequency
    // above refuse_above_hz is refused, as by a radio that stops there).
    std::vector<RigChange> apply_changes(std::size_t count, std::chrono::milliseconds timeout = 5000ms) {
        // Returns early once enough changes came and otherwise when the time is over, so the list
        // may be shorter than asked for. Tests use this to prove an absence: they ask for one more
        // than they expect and wait in vain.
        std::vector<RigChange> taken;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (taken.size() < count && std::chrono::steady_clock::now() < deadline) {
            RigChange change;
            // The short wait brings the loop back to its deadline check about every 10 ms.
            if (changes.recv_for(change, 10ms) != RecvStatus::Received) continue;
            const auto* tune = std::get_if<RigTune>(&change.request);
            const bool refused = tune && tune->freq_hz > refuse_above_hz;
            if (tune && !refused) current.freq_hz = tune->freq_hz;
            // The view must be published before the verdict is sent. The verdict releases the
            // client's next line, and an "f" there would otherwise still read the old frequency.
            view->publish(current);
            // The number from the change goes back with the verdict, so the server can match it to
            // the client that is waiting.
            results_sender.try_send(RigResult{change.seq, refused ? kRigRejected : kRigOk});
            taken.push_back(change);
        }
        return taken;
    }

    Receiver<RigChange> changes;
    Sender<RigResult> results_sender;
    SharedRigView view;
    RigView current;
    double refuse_above_hz = 1.7e9;
    // Declared last and so destroyed first, while the channel ends and the view it works with
    // still exist.
    std::unique_ptr<RigServer> server;
};

TEST_F(RigServing, AChangeIsAnsweredOnceTheUiAppliedIt) {
    start();
    Connection client(server->port());
    ASSERT_TRUE(client.connected());
    // Three commands in one send: the first is answered at once, and the third has to wait behind
    // the change.
    client.send("f\nF 145000000\nf\n");
    EXPECT_EQ(client.receive("100600000\n"), "100600000\n");
    // Nothing more until the change is applied: the f behind it must see it.
    EXPECT_EQ(client.receive(1, 200ms), "");
    const std::vector<RigChange> applied = apply_changes(1);
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(std::get<RigTune>(applied[0].request).freq_hz, 145000000.0);
    EXPECT_EQ(client.receive("RPRT 0\n145000000\n"), "RPRT 0\n145000000\n");
}

TEST_F(RigServing, AFrequencyTheRadioRefusesIsRejected) {
    start();
    Connection client(server->port());
    client.send("F 7000000000\n+F 7000000000\nf\n");
    ASSERT_EQ(apply_changes(2).size(), 2u);
    EXPECT_EQ(client.receive("RPRT -9\nset_freq: 7000000000\nRPRT -9\n100600000\n"),
              "RPRT -9\nset_freq: 7000000000\nRPRT -9\n100600000\n");
}

TEST_F(RigServing, AChangeNobodyAppliesTimesOut) {
    // Nobody takes the change here, so the 100 ms limit expires. The client gets the failure text
    // with code -5, and the line behind it is still served.
    start(32, 100ms);
    Connection client(server->port());
    client.send("+F 145000000\nf\n");
    EXPECT_EQ(client.receive("set_freq: 145000000\nRPRT -5\n100600000\n"),
              "set_freq: 145000000\nRPRT -5\n100600000\n");
}

TEST_F(RigServing, LinesMayArriveInPiecesAndWithCarriageReturns) {
    start();
    Connection client(server->port());
    client.send("+");
    // The pauses let the pieces arrive one by one, since TCP may otherwise join them into a single
    // read. A prefix, its command and the line end then reach the server separately.
    std::this_thread::sleep_for(50ms);
    client.send("f");
    std::this_thread::sleep_for(50ms);
    client.send("\r\nm\r\n");
    EXPECT_EQ(client.receive("get_freq:\nFrequency: 100600000\nRPRT 0\nFM\n30000\n"),
              "get_freq:\nFrequency: 100600000\nRPRT 0\nFM\n30000\n");
}

TEST_F(RigServing, AnOverlongLineIsRefusedOnceAndTheSessionGoesOn) {
    start();
    Connection client(server->port());
    // Sent in pieces, so the server sees the line grow past its limit several times.
    for (int i = 0; i < 10; ++i) {
        client.send(std::string(1000, 'x'));
        std::this_thread::sleep_for(5ms);
    }
    // This newline ends the line of 10,000 characters, which earns one refusal however many pieces
    // it came in. The second line is just one character over the limit and arrives together with
    // its neighbours, and the commands after both must still be read correctly.
    client.send("\nf\n" + std::string(kRigMaxLine + 1, 'y') + "\nv\n");
    EXPECT_EQ(client.receive("RPRT -1\n100600000\nRPRT -1\nVFOA\n"), "RPRT -1\n100600000\nRPRT -1\nVFOA\n");
}

TEST_F(RigServing, SeveralClientsIdleAndVanishingOnesHarmNoOne) {
    start();
    Connection idle(server->port());
    Connection vanishing(server->port());
    Connection gone_mid_change(server->port());
    ASSERT_TRUE(idle.connected() && vanishing.connected() && gone_mid_change.connected());
    // Without a newline this is no command, so it must not tune to 1450 Hz when the connection
    // closes.
    vanishing.send("F 1450");  // half a command, then gone
    vanishing.close();
    gone_mid_change.send("F 7074000\n");
    gone_mid_change.close();

    std::vector<std::unique_ptr<Connection>> busy;
    // Held by pointer because a Connection can be neither copied nor moved into the vector.
    for (int i = 0; i < 4; ++i) busy.push_back(std::make_unique<Connection>(server->port()));
    // The four clients send before any answer is read, so their commands are pending at the same
    // time. Each has to get its own complete answer, even with another client's change still
    // waiting.
    for (int round = 0; round < 20; ++round) {
        for (auto& client : busy) client->send("m\nl SQL\n");
        for (auto& client : busy) ASSERT_EQ(client->receive("FM\n30000\n0.250000\n"), "FM\n30000\n0.250000\n");
    }
    // The change the client that left had sent before closing is carried out
    // (nothing tells it from a client that only finished sending until an
    // answer meets the closed connection); the half command of the other is not.
    const std::vector<RigChange> applied = apply_changes(2, 500ms);
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(std::get<RigTune>(applied[0].request).freq_hz, 7074000.0);
    busy[0]->send("f\n");
    EXPECT_EQ(busy[0]->receive("7074000\n"), "7074000\n");
}

TEST_F(RigServing, QuitClosesAfterTheAnswerAndAHalfClosedClientIsAnswered) {
    start();
    Connection quitter(server->port());
    // The "f" behind the quit gets no answer, although it arrives in the same piece.
    quitter.send("q\nf\n");
    // Asks for more bytes than will come, so that the read goes on to the close and would also
    // catch an answer to the "f".
    EXPECT_EQ(quitter.receive(100), "RPRT 0\n");
    EXPECT_TRUE(quitter.peer_closed());

    // Done sending, waiting for the answers; a last line without its newline
    // is a command cut short and is not carried out.
    Connection half(server->port());
    half.send("v\ns\nF 1000");
    half.shutdown_sending();
    EXPECT_EQ(half.receive(100), "VFOA\n0\nVFOA\n");
    EXPECT_TRUE(half.peer_closed());
    EXPECT_TRUE(apply_changes(1, 300ms).empty());
}

TEST_F(RigServing, ANewcomerTakesThePlaceOfTheClientIdleLongest) {
    start(2);
    Connection first(server->port());
    // The exchange fixes the order of activity: the first client is served before the second
    // connects, which makes it the one idle longest when the third arrives.
    first.send("v\n");
    ASSERT_EQ(first.receive("VFOA\n"), "VFOA\n");
    Connection second(server->port());
    second.send("v\n");
    ASSERT_EQ(second.receive("VFOA\n"), "VFOA\n");
    Connection third(server->port());
    third.send("v\n");
    EXPECT_EQ(third.receive("VFOA\n"), "VFOA\n");
    // An empty read alone could also be a time-out. The closed flag below is what shows that the
    // first client was put out.
    EXPECT_EQ(first.receive(1), "");
    EXPECT_TRUE(first.peer_closed());
    // The second client, more recently active, must have kept its place.
    second.send("f\n");
    EXPECT_EQ(second.receive("100600000\n"), "100600000\n");
}

TEST_F(RigServing, ClientsIdleTooLongAreDisconnectedEvenWhenTheyTrickleHalfALine) {
    // The idle limit is 300 ms, and the loop below lasts at least a second, more than three times
    // as long.
    start(32, 2000ms, 300ms);
    Connection trickling(server->port());
    Connection silent(server->port());
    Connection busy(server->port());
    // Busy sends a whole command every 50 ms for a second; trickling only
    // pieces of one, which do not count as activity.
    for (int i = 0; i < 20; ++i) {
        busy.send("v\n");
        // Some of these sends go to a connection the server has already closed, which send()
        // ignores.
        trickling.send("f");
        ASSERT_EQ(busy.receive("VFOA\n"), "VFOA\n") << i;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(silent.receive(1, 100ms), "");
    EXPECT_TRUE(silent.peer_closed());
    EXPECT_EQ(trickling.receive(1, 100ms), "");
    EXPECT_TRUE(trickling.peer_closed());
    // The busy client outlived the limit because its complete commands renewed its time.
    busy.send("f\n");
    EXPECT_EQ(busy.receive("100600000\n"), "100600000\n");
}

TEST_F(RigServing, ChangesOfAClientThatHasGoneAreNotCarriedOut) {
    start();
    Connection gone(server->port());
    // The first change is under way before anything tells the server the
    // client left; its answer then meets a closed connection.
    gone.send("F 7074000\nF 7075000\nF 7076000\nM USB 2400\n");
    gone.close();
    // Asks for all four and gets one. The three behind it are dropped once the answer to the first
    // finds the client gone, so a departed client does not go on retuning the radio.
    const std::vector<RigChange> applied = apply_changes(4, 1000ms);
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(std::get<RigTune>(applied[0].request).freq_hz, 7074000.0);
}

TEST_F(RigServing, APortInUseIsReported) {
    start();
    // The unused channel ends are temporaries, as this server is not expected to start. The error
    // has to name the address with its port and give the system's reason.
    auto second = RigServer::start(RigServer::Settings{.bind = "127.0.0.1", .port = server->port()},
                                   make_channel<RigChange>(0).sender, make_channel<RigResult>(0).receiver, view);
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().find("127.0.0.1:" + std::to_string(server->port())), std::string::npos) << second.error();
    EXPECT_NE(second.error().find("Address already in use"), std::string::npos) << second.error();
    // The bind address must be numeric: a host name is refused, even one that stands for loopback.
    auto named = RigServer::start(RigServer::Settings{.bind = "localhost", .port = 0}, make_channel<RigChange>(0).sender,
                                  make_channel<RigResult>(0).receiver, view);
    EXPECT_FALSE(named.ok());
}

TEST_F(RigServing, StopsWithClientsConnected) {
    start();
    Connection idle(server->port());
    Connection waiting(server->port());
    waiting.send("F 1000000\n");
    // Gives the server time to pick up the change, so that it is stopped while a client waits for
    // a result that never comes.
    std::this_thread::sleep_for(50ms);
    // Destroying the server must return despite the open change, and must close its connections,
    // which the idle client then sees as the end of its stream.
    server.reset();
    EXPECT_EQ(idle.receive(1), "");
    EXPECT_TRUE(idle.peer_closed());
}

}  // namespace
}  // namespace tidelark
