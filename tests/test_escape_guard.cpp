// The guard between the terminal's bytes and the key decoder: byte streams and
// the bytes it passes on.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/escape_guard.hpp"

namespace tidelark::tui {
namespace {

// Zero copies give an empty string. In the OSC streams below, 2500 copies of a four-byte block
// make a 10000-byte payload.
std::string repeat(const std::string& text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// A control sequence of exactly `length` bytes: ESC [, digits, then `final`.
std::string csi_of_length(std::size_t length, char final) {
    // ESC, [ and the final byte take three bytes, so 300 gives 297 digits. A length below 3 would
    // wrap the unsigned subtraction around.
    return "\x1b[" + std::string(length - 3, '1') + final;
}

struct StreamCase {
    const char* name;
    std::string in;
    std::string passed_on;
};

// Each input must end with nothing pending, since the test checks waiting() after the last byte. A
// \x escape takes in every hex digit that follows it, so a letter from a to f right after \x1b
// would change the byte.
const std::vector<StreamCase> kStreams{
    {"text, controls and UTF-8", "ab\x03\x7f\xc3\xa9 ]", "ab\x03\x7f\xc3\xa9 ]"},
    {"arrow keys", "\x1b[A\x1b[1;5C\x1bOB", "\x1b[A\x1b[1;5C\x1bOB"},
    {"function key", "\x1b[15~", "\x1b[15~"},
    {"Alt+key and Alt+Up the old way", "\x1bm\x1b\x1b[A", "\x1bm\x1b\x1b[A"},
    {"mouse reports", "\x1b[<0;10;5m\x1b[M !!", "\x1b[<0;10;5m\x1b[M !!"},
    {"longest control sequence kept", csi_of_length(EscapeGuard::kLongestSequence, 'M') + "q",
     csi_of_length(EscapeGuard::kLongestSequence, 'M') + "q"},
    {"one byte longer dropped", csi_of_length(EscapeGuard::kLongestSequence + 1, 'M') + "q", "q"},
    {"300-byte sequence with its q dropped", "x" + csi_of_length(300, 'q') + "c", "xc"},
    {"SGR report with 300 parameters", "\x1b[<0" + repeat(";1", 300) + "M\x03", "\x03"},
    {"10 kB OSC ended by BEL", "\x1b]52;c;" + repeat("QUJD", 2500) + "\x07q", "q"},
    {"10 kB OSC ended by ESC \\", "\x1b]52;c;" + repeat("QUJD", 2500) + "\x1b\\q", "q"},
    {"DCS, APC, PM and SOS", "\x1bP1$r0m\x1b\\\x1b_a\x07\x1b^b\x07\x1bXc\x1b\\z", "z"},
    {"a control character breaks a sequence off", "\x1b[12\x03", "\x03"},
    {"ESC breaks a sequence off", "\x1b[12\x1b[B", "\x1b[B"},
    {"ESC inside a string ends it and starts the next", "\x1b]0;title\x1b[A", "\x1b[A"},
};

TEST(EscapeGuard, PassesKeysOnWholeAndDropsWhatNoKeySends) {
    for (const StreamCase& c : kStreams) {
        // A guard keeps its state between calls, so each way of feeding gets a fresh one.
        EscapeGuard at_once;
        EXPECT_EQ(at_once.feed(c.in), c.passed_on) << c.name;
        EXPECT_FALSE(at_once.waiting()) << c.name;

        EscapeGuard by_byte;
        std::string passed;
        // A read may split a sequence anywhere, so the joined results of one-byte feeds must equal
        // the result of a single feed.
        for (char byte : c.in) passed += by_byte.feed(std::string(1, byte));
        EXPECT_EQ(passed, c.passed_on) << c.name << " byte by byte";
        EXPECT_FALSE(by_byte.waiting()) << c.name << " byte by byte";
    }
}

// Steps of a stream: bytes read, or kQuiet where the escape wait runs out.
const std::string kQuiet = "(quiet)";

// passed_on joins what every step returned, from feed() and give_up() alike, so a case fixes the
// bytes and their order but not the step that released them.
struct PauseCase {
    const char* name;
    std::vector<std::string> steps;
    std::string passed_on;
};

TEST(EscapeGuard, WhatIsUnfinishedWhenTheWaitRunsOutGoesOnOrEnds) {
    const std::vector<PauseCase> cases{
        {"lone ESC is Esc", {"\x1b", kQuiet, "q"}, "\x1bq"},
        {"ESC then [A typed later", {"\x1b", kQuiet, "[A"}, "\x1b[A"},
        {"cut-off key sequence goes on as it is", {"\x1b[1", kQuiet, "q"}, "\x1b[1q"},
        {"Alt+P, not a string yet", {"\x1bP", kQuiet, "q"}, "\x1bPq"},
        {"Alt+] split from its ESC", {"\x1b", "]", kQuiet}, "\x1b]"},
        {"cut-off over-long sequence ends", {"\x1b[" + std::string(200, '1'), kQuiet, "q1~"}, "q1~"},
        {"cut-off OSC ends", {"\x1b]52;c;QUJD", kQuiet, "q"}, "q"},
        {"cut-off OSC after an ESC ends", {"\x1b]52;c;QUJD\x1b", kQuiet, "\\q"}, "\\q"},
        {"quiet between keys changes nothing", {"a", kQuiet, "\x1b[A"}, "a\x1b[A"},
    };
    for (const PauseCase& c : cases) {
        EscapeGuard guard;
        std::string passed;
        for (const std::string& step : c.steps) {
            if (step == kQuiet) {
                // Held bytes that may still be a key come out here, while a sequence being dropped
                // yields nothing. With "\x1b[1", the pause releases those three bytes and the
                // later q follows as plain text; after 200 digits the pause only ends the
                // dropping, so "q1~" passes whole.
                passed += guard.give_up();
                EXPECT_FALSE(guard.waiting()) << c.name;
            } else {
                passed += guard.feed(step);
            }
        }
        EXPECT_EQ(passed, c.passed_on) << c.name;
    }
}

TEST(EscapeGuard, HoldsASequenceUntilItsFinalByteAndTellsHoldingFromDropping) {
    // One guard runs through all three stages, so each has to leave it idle for the next.
    EscapeGuard guard;
    EXPECT_FALSE(guard.waiting());
    for (const char* piece : {"\x1b", "[", "1;5"}) EXPECT_EQ(guard.feed(piece), "") << piece;
    EXPECT_TRUE(guard.waiting());
    EXPECT_FALSE(guard.dropping());
    // C completes the held sequence, so one call returns the five earlier bytes, the C and the
    // plain x after it.
    EXPECT_EQ(guard.feed("Cx"), "\x1b[1;5Cx");

    // These 202 bytes have no final byte yet and are already too long to keep, so the guard is
    // dropping before the sequence ends.
    EXPECT_EQ(guard.feed("\x1b[" + std::string(200, '3')), "");
    EXPECT_TRUE(guard.dropping());
    // The final byte belongs to the dropped sequence and goes with it; passed on, it would look
    // like a typed ~.
    EXPECT_EQ(guard.feed("~"), "");
    EXPECT_FALSE(guard.waiting());

    EXPECT_EQ(guard.feed("\x1b]"), "");
    EXPECT_TRUE(guard.waiting());
    EXPECT_FALSE(guard.dropping()) << "ESC ] may still be Alt+]";
    // Text after ESC ] settles that it is a string, so the guard turns from holding to dropping.
    EXPECT_EQ(guard.feed("0;"), "");
    EXPECT_TRUE(guard.dropping());
}

}  // namespace
}  // namespace tidelark::tui
