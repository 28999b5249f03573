/*
 * Checks the RDS block code, the character table and the decoder without any radio signal. Small
 * helpers build groups of four 16-bit words, turn them into 26-bit blocks with rds_encode_block
 * and append them as single bits, which push_bits then takes. The decoder keeps its state from one
 * push_bits call to the next, so many tests send a stream in parts and look at station() and
 * counts() in between. Because most streams come from the project's own encoder, the fixed gr-rds
 * blocks are what ties that encoder to an outside reference.
 */
#include "demod/rds_decoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace tidelark;

namespace {

// Blocks as GNU Radio's gr-rds encoder sends them (PI D2AB, TP on, PTY 10,
// PS "TIDELARK", radiotext "hello radiotext"), an implementation independent
// of ours: the four blocks of the first 0A group and two 2A groups.
constexpr std::uint32_t kGrRds0A[4] = {0x34aafbe, 0x0152100, 0x3845ea2, 0x15125a5};
constexpr std::uint32_t kGrRds2A0[4] = {0x34aafbe, 0x09501ac, 0x1a1976d, 0x1b1b27b};
constexpr std::uint32_t kGrRds2A1[4] = {0x34aafbe, 0x0950415, 0x1bc83aa, 0x1c98506};

// The offset of each block by its position in a group. The third position can also use C', which
// append_group puts in for version B.
constexpr RdsOffset kPlaces[4] = {RdsOffset::A, RdsOffset::B, RdsOffset::C, RdsOffset::D};

using Group = std::array<std::uint16_t, 4>;

// Appends a block's 26 bits, most significant first, as they are sent.
void append_block(std::vector<std::uint8_t>& bits, std::uint32_t block) {
    // Bits 25 to 10 hold the information word and bits 9 to 0 the check bits, so the information
    // goes out first.
    for (int bit = 25; bit >= 0; --bit) bits.push_back(static_cast<std::uint8_t>((block >> bit) & 1u));
}

// `version_b` changes only the offset of the third block. The caller still has to set bit 11 of
// the second word and put the PI in the third.
void append_group(std::vector<std::uint8_t>& bits, const Group& info, bool version_b = false) {
    for (int i = 0; i < 4; ++i) {
        const RdsOffset place = i == 2 && version_b ? RdsOffset::CPrime : kPlaces[i];
        append_block(bits, rds_encode_block(info[static_cast<std::size_t>(i)], place));
    }
}

constexpr std::uint16_t kPi = 0xE123;

// 0A: TP on, PTY 10, TA as given, music, segment address; block C carries "no AF".
Group ps_group(unsigned segment, const char* ps, bool ta = false) {
    // The group type is in bits 12 to 15, the version in bit 11, TP in bit 10, PTY in bits 5 to 9,
    // TA in bit 4, music in bit 3 and the segment in bits 0 and 1. Segment 0 without TA gives
    // 0x0548, the same word as in the gr-rds 0A group.
    const auto b = static_cast<std::uint16_t>((0u << 12) | (1u << 10) | (10u << 5) | (ta ? 1u << 4 : 0u) |
                                              (1u << 3) | segment);
    // The casts matter for codes from 0x80 up: where char is signed, such a second character would
    // extend its sign over the first one. Segment 3 reads ps[6] and ps[7], so `ps` needs eight
    // characters.
    const auto d = static_cast<std::uint16_t>((static_cast<unsigned char>(ps[2 * segment]) << 8) |
                                              static_cast<unsigned char>(ps[2 * segment + 1]));
    return {kPi, b, 0xE0CD, d};
}

// 2A: four characters of `text` (padded with spaces) at `segment`.
Group radiotext_group(unsigned segment, const std::string& text, bool ab = false) {
    // Reading past the end gives a space, so a caller may ask for segments beyond the text.
    auto at = [&](std::size_t i) -> unsigned { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0x20u; };
    // Here the segment takes four bits, for 16 segments of four characters. Segment 1 with the
    // flag clear gives 0x2541, as in the second gr-rds 2A group.
    const auto b = static_cast<std::uint16_t>((2u << 12) | (1u << 10) | (10u << 5) | (ab ? 1u << 4 : 0u) | segment);
    // For "Hello from tidelark\r", segment 1 starts at character 4: block C carries "o " and block
    // D "fr".
    const std::size_t i = 4 * segment;
    return {kPi, b, static_cast<std::uint16_t>((at(i) << 8) | at(i + 1)),
            static_cast<std::uint16_t>((at(i + 2) << 8) | at(i + 3))};
}

// `rounds` times the four PS groups, after `lead` random bits.
std::vector<std::uint8_t> ps_stream(const char* ps, int rounds, std::size_t lead = 11) {
    std::vector<std::uint8_t> bits;
    // The seed is fixed, so the leading bits are the same on each run. The default of 11 bits
    // starts the first group off a 26-bit boundary, and the decoder has to find the blocks itself.
    std::mt19937 random(7);
    for (std::size_t i = 0; i < lead; ++i) bits.push_back(static_cast<std::uint8_t>(random() & 1u));
    for (int r = 0; r < rounds; ++r) {
        // One round is 4 x 104 = 416 bits, and group g begins at bit lead + 104 g. Tests that
        // damage chosen bits use a lead of 0 to keep that sum simple.
        for (unsigned s = 0; s < 4; ++s) append_group(bits, ps_group(s, ps));
    }
    return bits;
}

}  // namespace

// ------------------------------------------------------------- block code

TEST(RdsBlock, EncodesLikeAnIndependentEncoder) {
    // The information words behind the fixed blocks, written out by hand: 0x5449 is "TI", and the
    // two radiotext rows spell "hello ra".
    const Group infos[3] = {{0xd2ab, 0x0548, 0xe117, 0x5449},
                            {0xd2ab, 0x2540, 0x6865, 0x6c6c},
                            {0xd2ab, 0x2541, 0x6f20, 0x7261}};
    const std::uint32_t* blocks[3] = {kGrRds0A, kGrRds2A0, kGrRds2A1};
    for (int g = 0; g < 3; ++g) {
        for (int i = 0; i < 4; ++i) {
            // Encoder and checker are each held against the fixed block. A round trip alone would
            // miss a mistake that both of them share.
            EXPECT_EQ(rds_encode_block(infos[g][static_cast<std::size_t>(i)], kPlaces[i]), blocks[g][i])
                << "group " << g << " block " << i;
            const RdsBlockCheck check = rds_check_block(blocks[g][i], kPlaces[i]);
            EXPECT_EQ(check.status, RdsBlockStatus::Clean);
            EXPECT_EQ(check.info, infos[g][static_cast<std::size_t>(i)]);
        }
    }
}

// The code is linear: an intact code word has syndrome 0, so what remains is the offset word added
// to the check bits, whatever the information was.
TEST(RdsBlock, SyndromeOfAnUndamagedBlockIsItsOffsetWord) {
    for (RdsOffset place : {RdsOffset::A, RdsOffset::B, RdsOffset::C, RdsOffset::CPrime, RdsOffset::D}) {
        for (std::uint16_t info : {0x0000, 0xFFFF, 0x1234, 0xE123}) {
            EXPECT_EQ(rds_syndrome(rds_encode_block(info, place)), rds_offset_word(place));
        }
    }
    // A block of one place is no block of another.
    EXPECT_EQ(rds_check_block(kGrRds0A[0], RdsOffset::B, 1).status, RdsBlockStatus::Uncorrectable);
}

TEST(RdsBlock, CorrectsEverySingleBitError) {
    for (int place = 0; place < 4; ++place) {
        const std::uint32_t block = kGrRds0A[place];
        // Bits 0 to 9 are check bits. An error there leaves the information intact, yet the status
        // must still be Corrected.
        for (int bit = 0; bit < 26; ++bit) {
            const RdsBlockCheck check = rds_check_block(block ^ (1u << bit), kPlaces[place]);
            ASSERT_EQ(check.status, RdsBlockStatus::Corrected) << "place " << place << " bit " << bit;
            EXPECT_EQ(check.info, block >> 10);
        }
    }
}

TEST(RdsBlock, CorrectsTwoAdjacentErrorsOnlyWhenBurstsOfTwoAreAllowed) {
    const std::uint32_t block = kGrRds0A[3];
    int rejected_at_one = 0;
    // Stops at 24 because the mask 3 << 24 already reaches bit 25, the top bit of the block.
    for (int bit = 0; bit < 25; ++bit) {
        const std::uint32_t damaged = block ^ (3u << bit);
        const RdsBlockCheck check = rds_check_block(damaged, RdsOffset::D, 2);
        ASSERT_EQ(check.status, RdsBlockStatus::Corrected) << "bits " << bit << "," << bit + 1;
        EXPECT_EQ(check.info, block >> 10);
        // With a limit of 1 the test asks only that some of the 25 pairs are refused. It does not
        // claim that each of them is.
        if (rds_check_block(damaged, RdsOffset::D, 1).status == RdsBlockStatus::Uncorrectable) ++rejected_at_one;
    }
    EXPECT_GT(rejected_at_one, 0);
}

TEST(RdsBlock, RejectsADoubleErrorThatIsNoBurst) {
    // Bits 2 and 19 of block B: far apart, their syndrome names no burst.
    const RdsBlockCheck check = rds_check_block(kGrRds0A[1] ^ (1u << 2) ^ (1u << 19), RdsOffset::B);
    EXPECT_EQ(check.status, RdsBlockStatus::Uncorrectable);
}

TEST(RdsBlock, NoDoubleErrorPassesAsUndamaged) {
    // The shortened code's minimum distance is 3: every two-bit error is seen,
    // though a few look like a single error elsewhere.
    for (int i = 0; i < 26; ++i) {
        // Starting j above i visits each pair once, 26 x 25 / 2 = 325 in all. Corrected is an
        // accepted result here, even though the information may then be wrong.
        for (int j = i + 1; j < 26; ++j) {
            const std::uint32_t damaged = kGrRds0A[2] ^ (1u << i) ^ (1u << j);
            EXPECT_NE(rds_check_block(damaged, RdsOffset::C).status, RdsBlockStatus::Clean) << i << "," << j;
        }
    }
}

// ------------------------------------------------------------- characters

TEST(RdsCharacters, TableGivesUtf8) {
    struct Case {
        std::uint8_t code;
        const char* text;
    };
    // The table is not ASCII throughout: 0x24 is the currency sign, while the dollar sign sits at
    // 0xAB. The control codes listed, 0x7F and 0xFF come out as a space.
    const Case cases[] = {
        {'A', "A"}, {'z', "z"}, {' ', " "}, {0x24, "\u00a4"}, {0x7E, "\u00af"}, {0x80, "\u00e1"},
        {0x8D, "\u00df"}, {0x91, "\u00e4"}, {0x97, "\u00f6"}, {0x99, "\u00fc"}, {0xA9, "\u20ac"},
        {0xAB, "$"}, {0xD1, "\u00c4"}, {0xD7, "\u00d6"}, {0xD9, "\u00dc"}, {0x0D, " "}, {0x1B, " "},
        {0x07, " "}, {0x7F, " "}, {0xFF, " "},
    };
    // The conversion to int makes a failure print the code as a number instead of a raw character.
    for (const Case& c : cases) EXPECT_EQ(rds_char_utf8(c.code), c.text) << int{c.code};
}

// ------------------------------------------------------------- decoder

TEST(RdsDecoder, PsIsCompleteOnlyWhenEveryCharacterCameTwice) {
    RdsDecoder decoder;
    // One round brings each character once, enough to synchronise but not to show a name.
    const std::vector<std::uint8_t> once = ps_stream("TIDELARK", 1);
    decoder.push_bits(once);
    EXPECT_TRUE(decoder.synchronized());
    EXPECT_EQ(decoder.station().ps, "");
    std::vector<std::uint8_t> again;
    for (unsigned s = 0; s < 3; ++s) append_group(again, ps_group(s, "TIDELARK"));
    decoder.push_bits(again);
    EXPECT_EQ(decoder.station().ps, "") << "segment 3 came once only";
    // push_bits carries on where the last call ended, so bits left in the vector would be received
    // a second time.
    again.clear();
    append_group(again, ps_group(3, "TIDELARK"));
    decoder.push_bits(again);
    EXPECT_EQ(decoder.station().ps, "TIDELARK");
    EXPECT_EQ(decoder.station().ps_serial, 1u);
    ASSERT_TRUE(decoder.station().pi.has_value());
    EXPECT_EQ(*decoder.station().pi, kPi);
    EXPECT_TRUE(decoder.station().tp);
    EXPECT_FALSE(decoder.station().ta);
    // The 11 random bits in front must not count as damaged blocks.
    EXPECT_EQ(decoder.counts().uncorrectable, 0u);
}

TEST(RdsDecoder, CorrectedSingleBitErrorsStillCount) {
    std::vector<std::uint8_t> bits = ps_stream("TIDELARK", 2, 0);
    // One wrong bit in every block D of the second round (the PS characters).
    for (int g = 4; g < 8; ++g) bits[static_cast<std::size_t>(g * 104 + 78 + 5 + g)] ^= 1u;
    RdsDecoder decoder;
    decoder.push_bits(bits);
    EXPECT_EQ(decoder.station().ps, "TIDELARK");
    // Had the corrected blocks been dropped, the characters would have come once only and the name
    // would still be empty.
    EXPECT_EQ(decoder.counts().corrected, 4u);
    EXPECT_EQ(decoder.counts().uncorrectable, 0u);
}

TEST(RdsDecoder, ABlockWithADoubleErrorIsNotUsed) {
    std::vector<std::uint8_t> bits = ps_stream("TIDELARK", 2, 0);
    // Second round, segment 2: block D damaged at two bits far apart.
    const std::size_t d = 6 * 104 + 78;
    bits[d + 3] ^= 1u;
    bits[d + 20] ^= 1u;
    RdsDecoder decoder;
    decoder.push_bits(bits);
    EXPECT_EQ(decoder.counts().uncorrectable, 1u);
    EXPECT_EQ(decoder.station().ps, "") << "segment 2 came once only";
    std::vector<std::uint8_t> more;
    // One more copy of this segment is enough: the copy from the first round is still remembered.
    append_group(more, ps_group(2, "TIDELARK"));
    decoder.push_bits(more);
    EXPECT_EQ(decoder.station().ps, "TIDELARK");
}

TEST(RdsDecoder, BlocksBeforeTheSynchronisationCount) {
    // Block A of the first group is lost, so the blocks are found at B and C;
    // B (segment 0) and D of that group still count.
    std::vector<std::uint8_t> bits = ps_stream("TIDELARK", 2, 0);
    // Positions 3, 9 and 15 all lie in the information word of the first block A, too far apart to
    // pass for a short burst.
    bits[3] ^= 1u;
    bits[9] ^= 1u;
    bits[15] ^= 1u;
    RdsDecoder decoder;
    decoder.push_bits(bits);
    // The single damaged block is that first A, counted although it came before the
    // synchronisation. The name is complete after just two rounds, which needs the first group's
    // own B and D.
    EXPECT_EQ(decoder.counts().uncorrectable, 1u);
    EXPECT_EQ(decoder.station().ps, "TIDELARK");
}

TEST(RdsDecoder, ADamagedCharacterDoesNotCountTowardsTheOldOne) {
    RdsDecoder decoder;
    std::vector<std::uint8_t> bits = ps_stream("TIDELARK", 1, 0);
    // The X comes in intact blocks, so the block check cannot catch it. Character 5 is received as
    // A, X, A, A, and only two equal receptions in a row make it count.
    for (unsigned s = 0; s < 4; ++s) append_group(bits, ps_group(s, "TIDELXRK"));
    decoder.push_bits(bits);
    EXPECT_EQ(decoder.station().ps, "");
    bits.clear();
    for (unsigned s = 0; s < 4; ++s) append_group(bits, ps_group(s, "TIDELARK"));
    decoder.push_bits(bits);
    EXPECT_EQ(decoder.station().ps, "") << "the A came back only once";
    bits.clear();
    append_group(bits, ps_group(2, "TIDELARK"));
    decoder.push_bits(bits);
    EXPECT_EQ(decoder.station().ps, "TIDELARK");
}

TEST(RdsDecoder, NewPsReplacesTheOldOneOnceComplete) {
    RdsDecoder decoder;
    decoder.push_bits(ps_stream("TIDELARK", 2));
    ASSERT_EQ(decoder.station().ps, "TIDELARK");
    std::vector<std::uint8_t> bits;
    for (int r = 0; r < 2; ++r) {
        for (unsigned s = 0; s < 4; ++s) append_group(bits, ps_group(s, "  NEWS  "));
    }
    // Holds back the last 104 bits, one group. Segment 3 of the new name has then come once and
    // the other segments twice.
    decoder.push_bits(std::span(bits).first(bits.size() - 104));
    EXPECT_EQ(decoder.station().ps, "TIDELARK") << "the old name stays until the new one is complete";
    decoder.push_bits(std::span(bits).last(104));
    // The spaces on both sides stay, as a PS name is eight characters wide. Radiotext, by
    // contrast, loses its trailing spaces.
    EXPECT_EQ(decoder.station().ps, "  NEWS  ");
    EXPECT_EQ(decoder.station().ps_serial, 2u);
}

TEST(RdsDecoder, TrafficFlagsFromVersionBGroups) {
    RdsDecoder decoder;
    std::vector<std::uint8_t> bits;
    for (int r = 0; r < 2; ++r) {
        for (unsigned s = 0; s < 4; ++s) {
            Group g = ps_group(s, "TRAFFIC!", true);
            g[1] |= 1u << 11;  // version B: block C' repeats the PI
            g[2] = kPi;
            // A version B group shows in two places, bit 11 of the second word and the offset C'
            // of the third block. The last argument sets the offset.
            append_group(bits, g, true);
        }
    }
    decoder.push_bits(bits);
    EXPECT_EQ(decoder.station().ps, "TRAFFIC!");
    EXPECT_TRUE(decoder.station().ta);
    EXPECT_EQ(decoder.counts().uncorrectable, 0u);
}

TEST(RdsDecoder, RadiotextUpToTheCarriageReturn) {
    RdsDecoder decoder;
    // Nineteen characters and the return make 20, exactly five segments, with the return as the
    // last character of segment 4.
    const std::string text = "Hello from tidelark\r";
    std::vector<std::uint8_t> bits;
    for (int r = 0; r < 2; ++r) {
        for (unsigned s = 0; s < 5; ++s) append_group(bits, radiotext_group(s, text));
    }
    decoder.push_bits(std::span(bits).first(bits.size() - 104));
    EXPECT_EQ(decoder.station().radiotext, "");
    decoder.push_bits(std::span(bits).last(104));
    EXPECT_EQ(decoder.station().radiotext, "Hello from tidelark");
    EXPECT_EQ(decoder.station().radiotext_serial, 1u);
}

TEST(RdsDecoder, RadiotextOfAllSegmentsWithoutReturnLosesTrailingSpaces) {
    RdsDecoder decoder;
    // The text has 29 characters, so the helper fills the other 35 of the 64 with spaces. These
    // must not show up in the result.
    const std::string text = "Sixty-four characters, padded";
    std::vector<std::uint8_t> bits;
    for (int r = 0; r < 2; ++r) {
        for (unsigned s = 0; s < 16; ++s) append_group(bits, radiotext_group(s, text));
    }
    decoder.push_bits(bits);
    EXPECT_EQ(decoder.station().radiotext, text);
}

TEST(RdsDecoder, ToggledAbFlagCollectsANewText) {
    RdsDecoder decoder;
    std::vector<std::uint8_t> bits;
    for (int r = 0; r < 2; ++r) {
        for (unsigned s = 0; s < 2; ++s) append_group(bits, radiotext_group(s, "First\r"));
    }
    // The new text shares its first characters; the flag alone says it is new.
    append_group(bits, radiotext_group(0, "Firm\r", true));
    append_group(bits, radiotext_group(1, "Firm\r", true));
    decoder.push_bits(bits);
    // The new text has come once so far, so the old one stays on show.
    EXPECT_EQ(decoder.station().radiotext, "First");
    bits.clear();
    append_group(bits, radiotext_group(0, "Firm\r", true));
    append_group(bits, radiotext_group(1, "Firm\r", true));
    decoder.push_bits(bits);
    // A mix of both texts would show here: "First" and "Firm" agree in their first three
    // characters, and segment 1 of the new text holds nothing but the return and spaces.
    EXPECT_EQ(decoder.station().radiotext, "Firm");
}

TEST(RdsDecoder, RadiotextVersionBCarriesTwoCharactersPerGroup) {
    RdsDecoder decoder;
    const std::string text = "Short\r";
    std::vector<std::uint8_t> bits;
    for (int r = 0; r < 2; ++r) {
        for (unsigned s = 0; s < 3; ++s) {
            // Bit 11 marks version B; TP and PTY are left at zero. Segment 2 gives 0x2802.
            const auto b = static_cast<std::uint16_t>((2u << 12) | (1u << 11) | s);
            // The third block repeats the PI, so only block D has room for text, and the six
            // characters take three groups.
            const auto d = static_cast<std::uint16_t>((static_cast<unsigned char>(text[2 * s]) << 8) |
                                                      static_cast<unsigned char>(text[2 * s + 1]));
            append_group(bits, {kPi, b, kPi, d}, true);
        }
    }
    decoder.push_bits(bits);
    EXPECT_EQ(decoder.station().radiotext, "Short");
}

TEST(RdsDecoder, ControlCodesAndTableCharactersBecomeText) {
    RdsDecoder decoder;
    const char ps[9] = {'K', '\x1b', '[', '2', 'J', '\x97', ' ', ' ', 0};  // ESC and an o umlaut
    decoder.push_bits(ps_stream(ps, 2));
    // ESC turns into a space while the "[2J" after it stays as plain text. The single byte 0x97
    // becomes two bytes of UTF-8, so eight characters take nine bytes.
    EXPECT_EQ(decoder.station().ps, "K [2J\u00f6  ");
}

TEST(RdsDecoder, FindsTheBlocksAgainAfterASlippedBit) {
    std::vector<std::uint8_t> bits = ps_stream("TIDELARK", 3, 5);
    // 40 = 26 + 14 puts the lost bit inside block B of the second group. From there on the blocks
    // start one bit earlier than the decoder expects.
    bits.erase(bits.begin() + 5 + 104 + 40);  // a bit lost in the second group
    std::vector<std::uint8_t> rest;
    for (int r = 0; r < 4; ++r) {
        for (unsigned s = 0; s < 4; ++s) append_group(rest, ps_group(s, "RECOVER!"));
    }
    RdsDecoder decoder;
    decoder.push_bits(bits);
    decoder.push_bits(rest);
    EXPECT_TRUE(decoder.synchronized());
    EXPECT_EQ(decoder.station().ps, "RECOVER!");
}

TEST(RdsDecoder, RandomBitsNeverGiveAName) {
    std::mt19937 random(11);
    // Ten check bits match by chance about once in 1024 tries, so this many bits will contain
    // false blocks. The test therefore asks only that no text comes out, not that nothing
    // synchronises.
    std::vector<std::uint8_t> bits(1187 * 60);  // a minute of noise
    for (auto& bit : bits) bit = static_cast<std::uint8_t>(random() & 1u);
    RdsDecoder decoder;
    decoder.push_bits(bits);
    EXPECT_EQ(decoder.station().ps, "");
    EXPECT_EQ(decoder.station().radiotext, "");
}

TEST(RdsDecoder, AnotherStationsPiStartsTheTextsAfresh) {
    RdsDecoder decoder;
    decoder.push_bits(ps_stream("TIDELARK", 2));
    ASSERT_EQ(decoder.station().ps, "TIDELARK");
    std::vector<std::uint8_t> bits;
    // Two groups show the new PI but cannot complete a name, so an empty PS means that the old
    // name was dropped.
    for (unsigned s = 0; s < 2; ++s) {
        Group g = ps_group(s, "OTHERFM ");
        g[0] = 0x1234;
        append_group(bits, g);
    }
    decoder.push_bits(bits);
    EXPECT_EQ(decoder.station().pi, std::optional<std::uint16_t>(0x1234));
    EXPECT_EQ(decoder.station().ps, "");
}

TEST(RdsDecoder, ResetForgetsEverything) {
    RdsDecoder decoder;
    decoder.push_bits(ps_stream("TIDELARK", 2));
    ASSERT_EQ(decoder.station().ps, "TIDELARK");
    decoder.reset();
    EXPECT_FALSE(decoder.synchronized());
    EXPECT_EQ(decoder.station().ps, "");
    EXPECT_FALSE(decoder.station().pi.has_value());
    EXPECT_EQ(decoder.counts().groups, 0u);
}

TEST(RdsDecoder, GroupsWithoutBlockBAreIgnored) {
    RdsDecoder decoder;
    for (int r = 0; r < 2; ++r) {
        for (unsigned s = 0; s < 4; ++s) {
            // Hands the decoder groups that are already split and checked, so each block can be
            // marked invalid at will without damaging bits.
            RdsGroup group;
            group.blocks = ps_group(s, "TIDELARK");
            group.valid = {true, s != 1, true, true};
            decoder.take_group(group);
        }
    }
    EXPECT_EQ(decoder.station().ps, "");
    // Block B names the group type and the segment. Without it the characters of segment 1 have no
    // place, so position 2 stays 0, while position 4 from segment 2 is filled.
    EXPECT_EQ(decoder.ps_raw()[2], 0);
    EXPECT_EQ(decoder.ps_raw()[4], 'L');
}
