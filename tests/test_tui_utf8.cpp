// The one UTF-8 checker: what it accepts, and how the decoder steps over the rest.

#include "tui/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tidelark::tui {
namespace {

// Runs one table of byte strings through is_valid_utf8 and decode_utf8, so the checker and the
// decoder are held to the same expected code points.
TEST(TuiUtf8, OnlyWellFormedSequencesPassAndEachBadByteDecodesAsOneReplacement) {
    struct Case {
        std::string bytes;
        std::vector<char32_t> decoded;
    };
    const Case cases[] = {
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xBB", {U'a', U'\u00E9', U'\u20AC', U'\U0001F4FB'}},
        {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", {U'\uFFFF', U'\U0010FFFF'}},
        {"\xC0\xAF", {replacement_char, replacement_char}},                      // overlong '/'
        {"\xE0\x9F\xBF", {replacement_char, replacement_char, replacement_char}},  // overlong U+07FF
        {"\xF0\x8F\xBF\xBF", std::vector<char32_t>(4, replacement_char)},          // overlong U+FFFF
        {"\xED\xA0\x80", {replacement_char, replacement_char, replacement_char}},  // surrogate U+D800
        {"\xF4\x90\x80\x80", std::vector<char32_t>(4, replacement_char)},          // U+110000
        {"\xF5\x80", {replacement_char, replacement_char}},
        {"\xE2\x82", {replacement_char, replacement_char}},  // cut short
        {"\x80x", {replacement_char, U'x'}},
    };
    for (const Case& c : cases) {
        // The expected verdict comes from the decoded column: a replacement character there means
        // the bytes are malformed. A row holding a correctly encoded U+FFFD would therefore be
        // judged wrongly and cannot go in this table.
        const bool valid = c.decoded.end() == std::find(c.decoded.begin(), c.decoded.end(), replacement_char);
        EXPECT_EQ(is_valid_utf8(c.bytes), valid) << c.bytes;
        std::vector<char32_t> decoded;
        // The loop has no step of its own because decode_utf8 moves pos forward. For E2 82 it must
        // move one byte per call, giving two replacements.
        for (std::size_t pos = 0; pos < c.bytes.size();) decoded.push_back(decode_utf8(c.bytes, pos));
        EXPECT_EQ(decoded, c.decoded) << c.bytes;
    }
    // The result counts bytes, not characters: two for "ok" and two for C3 A9, stopping before FF.
    EXPECT_EQ(valid_utf8_prefix("ok\xC3\xA9\xFFok"), 4u);
}

}  // namespace
}  // namespace tidelark::tui
