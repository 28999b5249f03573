/*
 * Turns received bits into a station's identity and texts in three layers. push_bit keeps the last
 * 26 bits and, until the block boundaries are known, tests every new bit position for an offset
 * word; two matches at a fitting distance synchronise the decoder. From then on each 26 bits are
 * checked, repaired if possible and stored by place, and the fourth block closes a group.
 * take_group reads the group's usable blocks, and a text is published with a new serial once its
 * characters have each come twice running.
 */
#include "demod/rds_decoder.hpp"

#include <algorithm>
#include <string_view>

namespace tidelark {

namespace {

constexpr std::uint32_t kBlockMask = (1u << 26) - 1;
constexpr std::uint32_t kGenerator = 0x5B9;  // x^10+x^8+x^7+x^5+x^4+x^3+1
constexpr int kBlockBits = 26;
constexpr int kMaxBurstLimit = 5;
// Blocks that may lie between two offset words taken as one synchronisation.
constexpr std::uint64_t kHuntSpanBlocks = 6;
// A slipped bit ruins every following block; this many bad blocks in a row
// (two and a half groups) send the decoder back to hunting.
constexpr int kLoseSyncAfter = 10;

// Indexed by the value of RdsOffset, so the order must match the enum: C' comes fourth, before D.
constexpr std::array<std::uint16_t, 5> kOffsetWords{0x0FC, 0x198, 0x168, 0x350, 0x1B4};

// C and C' share place 2, since a group carries one or the other there.
int place_of(RdsOffset offset) {
    switch (offset) {
        case RdsOffset::A: return 0;
        case RdsOffset::B: return 1;
        case RdsOffset::C:
        case RdsOffset::CPrime: return 2;
        case RdsOffset::D: return 3;
    }
    return 0;
}

// Error patterns by syndrome: every burst of up to `max_burst` bits has a
// syndrome of its own, so one table per length maps syndromes back to bursts.
using BurstTable = std::array<std::uint32_t, 1024>;

BurstTable make_burst_table(int max_burst) {
    BurstTable table{};
    for (int length = 1; length <= max_burst; ++length) {
        const std::uint32_t inner_patterns = length <= 2 ? 1u : 1u << (length - 2);
        for (int start = 0; start + length <= kBlockBits; ++start) {
            for (std::uint32_t inner = 0; inner < inner_patterns; ++inner) {
                std::uint32_t pattern = 1u << start;
                // Both ends of the burst are set and the bits between run through all
                // combinations, so no pattern is built under two lengths. Length 3 at start 4
                // gives 0x50 and 0x70. Entries left at 0 mean that no burst of the allowed length
                // has that syndrome.
                if (length >= 2) pattern |= (1u << (start + length - 1)) | (inner << (start + 1));
                table[rds_syndrome(pattern)] = pattern;
            }
        }
    }
    return table;
}

const BurstTable& burst_table(int max_burst) {
    // Built once, on the first call, and then shared by all decoders; the table for bursts of up
    // to n bits is at index n - 1.
    static const std::array<BurstTable, kMaxBurstLimit> tables = [] {
        std::array<BurstTable, kMaxBurstLimit> all{};
        for (int length = 1; length <= kMaxBurstLimit; ++length) all[length - 1] = make_burst_table(length);
        return all;
    }();
    return tables[static_cast<std::size_t>(std::clamp(max_burst, 1, kMaxBurstLimit) - 1)];
}

// The RDS character table (the EBU Latin-based set), 0x20 to 0xFF.
constexpr std::array<std::string_view, 224> kCharTable{
    " ", "!", "\"", "#", "\u00a4", "%", "&", "'", "(", ")", "*", "+", ",", "-", ".", "/",
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", ":", ";", "<", "=", ">", "?",
    "@", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O",
    "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z", "[", "\\", "]", "\u2015", "_",
    "\u2016", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o",
    "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "{", "|", "}", "\u00af", " ",
    "\u00e1", "\u00e0", "\u00e9", "\u00e8", "\u00ed", "\u00ec", "\u00f3", "\u00f2",
    "\u00fa", "\u00f9", "\u00d1", "\u00c7", "\u015e", "\u00df", "\u00a1", "\u0132",
    "\u00e2", "\u00e4", "\u00ea", "\u00eb", "\u00ee", "\u00ef", "\u00f4", "\u00f6",
    "\u00fb", "\u00fc", "\u00f1", "\u00e7", "\u015f", "\u011f", "\u0131", "\u0133",
    "\u00aa", "\u03b1", "\u00a9", "\u2030", "\u011e", "\u011b", "\u0148", "\u0151",
    "\u03c0", "\u20ac", "\u00a3", "$", "\u2190", "\u2191", "\u2192", "\u2193",
    "\u00ba", "\u00b9", "\u00b2", "\u00b3", "\u00b1", "\u0130", "\u0144", "\u0171",
    "\u00b5", "\u00bf", "\u00f7", "\u00b0", "\u00bc", "\u00bd", "\u00be", "\u00a7",
    "\u00c1", "\u00c0", "\u00c9", "\u00c8", "\u00cd", "\u00cc", "\u00d3", "\u00d2",
    "\u00da", "\u00d9", "\u0158", "\u010c", "\u0160", "\u017d", "\u00d0", "\u013f",
    "\u00c2", "\u00c4", "\u00ca", "\u00cb", "\u00ce", "\u00cf", "\u00d4", "\u00d6",
    "\u00db", "\u00dc", "\u0159", "\u010d", "\u0161", "\u017e", "\u0111", "\u0140",
    "\u00c3", "\u00c5", "\u00c6", "\u0152", "\u0177", "\u00dd", "\u00d5", "\u00d8",
    "\u00de", "\u014a", "\u0154", "\u0106", "\u015a", "\u0179", "\u0166", "\u00f0",
    "\u00e3", "\u00e5", "\u00e6", "\u0153", "\u0175", "\u00fd", "\u00f5", "\u00f8",
    "\u00fe", "\u014b", "\u0155", "\u0107", "\u015b", "\u017a", "\u0167", " ",
};

template <std::size_t N>
std::string decode_text(const std::array<std::uint8_t, N>& chars, std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += rds_char_utf8(chars[i]);
    return text;
}

}  // namespace

// The highest code, 0xFF, lands on index 223, the table's last entry. The view points at a string
// literal, so it stays valid for the whole program.
std::string_view rds_char_utf8(std::uint8_t code) {
    if (code < 0x20) return " ";
    return kCharTable[code - 0x20];
}

std::uint16_t rds_offset_word(RdsOffset offset) { return kOffsetWords[static_cast<std::size_t>(offset)]; }

// Long division modulo 2: from the top down, each set bit at 10 or above is cancelled by the
// generator shifted under it, which leaves a 10-bit remainder. For the word 0x400 the one step
// gives 0x400 ^ 0x5B9 = 0x1B9. The operation is linear: the syndrome of an XOR is the XOR of the
// syndromes, which encoding and correction both rely on.
std::uint16_t rds_syndrome(std::uint32_t block) {
    std::uint32_t r = block & kBlockMask;
    for (int bit = kBlockBits - 1; bit >= 10; --bit) {
        if ((r >> bit) & 1u) r ^= kGenerator << (bit - 10);
    }
    return static_cast<std::uint16_t>(r);
}

std::uint32_t rds_encode_block(std::uint16_t info, RdsOffset offset) {
    const std::uint32_t shifted = static_cast<std::uint32_t>(info) << 10;
    // The check bits cancel the information's own remainder and leave the offset word. With info 1
    // at place A, 0x1B9 ^ 0x0FC = 0x145 makes the block 0x545, whose syndrome is 0x0FC again.
    return shifted | (rds_syndrome(shifted) ^ rds_offset_word(offset));
}

RdsBlockCheck rds_check_block(std::uint32_t block, RdsOffset expected, int max_burst) {
    block &= kBlockMask;
    // Taking out the offset word leaves the syndrome of the damage alone, whatever the information
    // was. A single error in bit 10 gives 0x1B9, which the table maps back to pattern 0x400.
    const std::uint16_t error = rds_syndrome(block) ^ rds_offset_word(expected);
    if (error == 0) return {RdsBlockStatus::Clean, static_cast<std::uint16_t>(block >> 10)};
    const std::uint32_t pattern = burst_table(max_burst)[error];
    if (pattern == 0) return {};
    // A burst confined to the ten check bits leaves the information as received, but the block
    // still reports Corrected.
    return {RdsBlockStatus::Corrected, static_cast<std::uint16_t>((block ^ pattern) >> 10)};
}

// ---------------------------------------------------------------- decoder

RdsDecoder::RdsDecoder(int max_burst) : max_burst_(std::clamp(max_burst, 1, kMaxBurstLimit)) {}

// Assigning a fresh decoder clears every member at once, including ones added later; only the
// burst limit is carried over.
void RdsDecoder::reset() { *this = RdsDecoder(max_burst_); }

void RdsDecoder::push_bits(std::span<const std::uint8_t> bits) {
    for (std::uint8_t bit : bits) push_bit(bit != 0);
}

void RdsDecoder::push_bit(bool bit) {
    shift_ = ((shift_ << 1) | (bit ? 1u : 0u)) & kBlockMask;
    // Must come before the low word shifts, or the bit passing from the low word to the high one
    // would be lost.
    recent_high_ = (recent_high_ << 1) | (recent_low_ >> 63);
    recent_low_ = (recent_low_ << 1) | (bit ? 1u : 0u);
    ++bit_count_;
    if (synced_) {
        if (--bits_to_block_ == 0) {
            // Reloaded before the block is taken, so that the count already stands for the next
            // block.
            bits_to_block_ = kBlockBits;
            take_block(shift_);
        }
        return;
    }
    // With fewer than 26 bits, the leading zeros of shift_ are not received data and could produce
    // a false match.
    if (bit_count_ >= kBlockBits) hunt(bit_count_);
}

// Two offset words a whole number of blocks apart, in the order a group has
// them, fix where blocks begin.
void RdsDecoder::hunt(std::uint64_t position) {
    const std::uint16_t syndrome = rds_syndrome(shift_);
    for (RdsOffset offset : {RdsOffset::A, RdsOffset::B, RdsOffset::C, RdsOffset::CPrime, RdsOffset::D}) {
        // Only exact matches count here; error correction while hunting would make chance matches
        // far more frequent. The five words differ, so at most one can match.
        if (syndrome != rds_offset_word(offset)) continue;
        const int place = place_of(offset);
        for (const Candidate& earlier : candidates_) {
            if (!earlier.used || earlier.position >= position) continue;
            const std::uint64_t distance = position - earlier.position;
            if (distance % kBlockBits != 0 || distance / kBlockBits > kHuntSpanBlocks) continue;
            // The places must advance with the distance: A at bit 100 and a match at bit 152 are
            // two blocks apart, so the second must be C or C'. The modulo lets a pair run over a
            // group's end, as D followed by A.
            if ((earlier.place + static_cast<int>(distance / kBlockBits)) % 4 != place) continue;
            synced_ = true;
            bits_to_block_ = kBlockBits;
            bad_in_a_row_ = 0;
            candidates_ = {};
            group_ = {};
            // The blocks of this group before the two offset words are in the
            // recent bits; they count as much as the ones to come.
            for (int earlier_place = 0; earlier_place < place; ++earlier_place) {
                // Bits between the end of that earlier block and now. From D back to A this is 78,
                // and the block itself takes the total to 104, which fits the 128 bits kept. Going
                // through the places upwards stores block B before place 2 is checked, which needs
                // its version bit.
                const int back = kBlockBits * (place - earlier_place);
                if (bit_count_ < static_cast<std::uint64_t>(back + kBlockBits)) continue;
                const std::uint32_t word = word_ending_before(back);
                store_block(earlier_place, check_at_place(word, earlier_place));
            }
            store_block(place, RdsBlockCheck{RdsBlockStatus::Clean, static_cast<std::uint16_t>(shift_ >> 10)});
            block_index_ = (place + 1) % 4;
            // Synchronising on the last block means the whole group has already been received, so
            // it is delivered now.
            if (place == 3) {
                take_group(group_);
                group_ = {};
            }
            return;
        }
        // The candidates form a ring: a ninth match overwrites the oldest, so chance matches
        // cannot fill it for good.
        candidates_[next_candidate_] = Candidate{position, place, true};
        next_candidate_ = (next_candidate_ + 1) % candidates_.size();
        return;
    }
}

std::uint32_t RdsDecoder::word_ending_before(int bits) const {
    const auto shift = static_cast<unsigned>(bits);
    std::uint64_t word = 0;
    if (shift >= 64) {
        word = recent_high_ >> (shift - 64);
    } else if (shift == 0) {
        // Kept apart because shifting a 64-bit value by 64, as the general case would, is
        // undefined.
        word = recent_low_;
    } else {
        // The low word alone runs short once shift exceeds 38: at 52 it supplies 12 bits and the
        // high word the other 14.
        word = (recent_low_ >> shift) | (recent_high_ << (64 - shift));
    }
    return static_cast<std::uint32_t>(word) & kBlockMask;
}

RdsBlockCheck RdsDecoder::check_at_place(std::uint32_t word, int place) const {
    if (place != 2) {
        static constexpr std::array<RdsOffset, 4> kPlaces{RdsOffset::A, RdsOffset::B, RdsOffset::C, RdsOffset::D};
        return rds_check_block(word, kPlaces[static_cast<std::size_t>(place)], max_burst_);
    }
    // Block B names the version, hence C or C'; without it either may come.
    const RdsBlockCheck c = rds_check_block(word, RdsOffset::C, max_burst_);
    const RdsBlockCheck c_prime = rds_check_block(word, RdsOffset::CPrime, max_burst_);
    // A readable block B settles the choice by its version bit, even if the other reading would
    // have passed.
    if (group_.valid[1]) return ((group_.blocks[1] >> 11) & 1u) ? c_prime : c;
    // Without block B, a clean C wins; otherwise C' is taken whenever it is readable, even if C
    // could be corrected too.
    if (c.status == RdsBlockStatus::Clean || c_prime.status == RdsBlockStatus::Uncorrectable) return c;
    return c_prime;
}

void RdsDecoder::store_block(int place, const RdsBlockCheck& check) {
    switch (check.status) {
        case RdsBlockStatus::Clean: ++counts_.clean; break;
        case RdsBlockStatus::Corrected: ++counts_.corrected; break;
        case RdsBlockStatus::Uncorrectable: ++counts_.uncorrectable; break;
    }
    const bool good = check.status != RdsBlockStatus::Uncorrectable;
    const auto index = static_cast<std::size_t>(place);
    group_.blocks[index] = good ? check.info : 0;
    group_.valid[index] = good;
}

void RdsDecoder::take_block(std::uint32_t word) {
    const int place = block_index_;
    const RdsBlockCheck check = check_at_place(word, place);
    store_block(place, check);
    // A corrected block ends the run just as a clean one does.
    bad_in_a_row_ = check.status == RdsBlockStatus::Uncorrectable ? bad_in_a_row_ + 1 : 0;
    block_index_ = (place + 1) % 4;
    if (place == 3) {
        take_group(group_);
        group_ = {};
    }
    // Tested after the group is delivered, because losing synchronisation discards the group in
    // progress. Ten blocks are 260 bits, about 0.22 s at 1187.5 bit/s.
    if (bad_in_a_row_ >= kLoseSyncAfter) lose_sync();
}

void RdsDecoder::lose_sync() {
    synced_ = false;
    bad_in_a_row_ = 0;
    candidates_ = {};
    group_ = {};
}

// The PI is used even when block B is unreadable, but nothing else can be, since B says what the
// other blocks mean. For example, B = 0x2411 is type 2, version A, with the traffic programme flag
// set, text flag 1 and address 1.
void RdsDecoder::take_group(const RdsGroup& group) {
    ++counts_.groups;
    if (group.valid[0]) take_pi(group.blocks[0]);
    if (!group.valid[1]) return;
    const std::uint16_t b = group.blocks[1];
    const unsigned type = b >> 12;
    const bool version_b = (b >> 11) & 1u;
    station_.tp = (b >> 10) & 1u;
    if (type == 0) {
        station_.ta = (b >> 4) & 1u;
        if (group.valid[3]) take_ps_segment(b & 3u, group.blocks[3]);
    } else if (type == 2) {
        take_radiotext(group, version_b);
    }
}

// A PI code counts when two groups in a row carry it; a confirmed PI of
// another station starts its texts afresh.
void RdsDecoder::take_pi(std::uint16_t pi) {
    if (pi_seen_ == pi) {
        if (station_.pi && *station_.pi != pi) clear_texts();
        station_.pi = pi;
    }
    // Groups with an unreadable PI never get here, so they do not break a run; a differing PI
    // does, and must itself be repeated before it replaces the confirmed one.
    pi_seen_ = pi;
}

void RdsDecoder::clear_texts() {
    ps_chars_ = {};
    ps_seen_ = {};
    rt_chars_ = {};
    rt_seen_ = {};
    rt_ab_.reset();
    rt_version_b_.reset();
    // The serial moves only if there was a text to remove, so a change of serial means the text
    // really changed.
    if (!station_.ps.empty()) {
        station_.ps.clear();
        ++station_.ps_serial;
    }
    if (!station_.radiotext.empty()) {
        station_.radiotext.clear();
        ++station_.radiotext_serial;
    }
}

namespace {

// A character counts once the same one came twice in a row at its place.
void take_char(std::uint8_t code, std::uint8_t& stored, std::uint8_t& seen) {
    if (seen > 0 && stored == code) {
        // Stops at 255, since wrapping to 0 would make a long-confirmed character count as unseen.
        if (seen < 255) ++seen;
        return;
    }
    stored = code;
    seen = 1;
}

}  // namespace

void RdsDecoder::take_ps_segment(unsigned segment, std::uint16_t chars) {
    // Each segment carries two of the eight characters: segment 3 fills indices 6 and 7.
    const std::size_t at = 2 * static_cast<std::size_t>(segment & 3u);
    take_char(static_cast<std::uint8_t>(chars >> 8), ps_chars_[at], ps_seen_[at]);
    take_char(static_cast<std::uint8_t>(chars & 0xFF), ps_chars_[at + 1], ps_seen_[at + 1]);
    publish_ps();
}

void RdsDecoder::publish_ps() {
    // One character that differs falls back to a count of 1 and holds up publication until it is
    // repeated; the previous name stays meanwhile.
    if (std::any_of(ps_seen_.begin(), ps_seen_.end(), [](std::uint8_t seen) { return seen < 2; })) return;
    std::string text = decode_text(ps_chars_, ps_chars_.size());
    if (text == station_.ps) return;
    station_.ps = std::move(text);
    ++station_.ps_serial;
}

void RdsDecoder::take_radiotext(const RdsGroup& group, bool version_b) {
    const std::uint16_t b = group.blocks[1];
    const bool ab = (b >> 4) & 1u;
    const int address = b & 0xF;
    // A new text (the A/B flag toggled, or the other version) is collected
    // from scratch; the last complete one stays until it is replaced.
    if ((rt_ab_ && *rt_ab_ != ab) || (rt_version_b_ && *rt_version_b_ != version_b)) {
        rt_chars_ = {};
        rt_seen_ = {};
    }
    rt_ab_ = ab;
    rt_version_b_ = version_b;
    // Version A carries four characters per group in blocks 3 and 4, version B two in block 4. The
    // highest address, 15, ends at index 63 or 31, so the buffer is never overrun. In version A
    // each half is stored on its own, so one damaged block does not cost the other.
    if (version_b) {
        if (group.valid[3]) store_radiotext_chars(2 * address, group.blocks[3]);
    } else {
        if (group.valid[2]) store_radiotext_chars(4 * address, group.blocks[2]);
        if (group.valid[3]) store_radiotext_chars(4 * address + 2, group.blocks[3]);
    }
    publish_radiotext();
}

void RdsDecoder::store_radiotext_chars(int at, std::uint16_t chars) {
    const auto i = static_cast<std::size_t>(at);
    take_char(static_cast<std::uint8_t>(chars >> 8), rt_chars_[i], rt_seen_[i]);
    take_char(static_cast<std::uint8_t>(chars & 0xFF), rt_chars_[i + 1], rt_seen_[i + 1]);
}

// Complete when every character up to the carriage return that ends a short
// text (or up to the longest text of the version) counts.
void RdsDecoder::publish_radiotext() {
    const std::size_t limit = rt_version_b_.value_or(false) ? kRadiotextMax / 2 : kRadiotextMax;
    std::size_t end = limit;
    for (std::size_t i = 0; i < limit; ++i) {
        // Tested before the carriage return, so an unconfirmed one cannot cut the text short.
        // Positions after a confirmed return are not looked at: "HI" and a return need only three
        // confirmed characters.
        if (rt_seen_[i] < 2) return;
        if (rt_chars_[i] == 0x0D) {
            end = i;
            break;
        }
    }
    std::string text = decode_text(rt_chars_, end);
    // If the text is all spaces the search gives npos, and npos + 1 wraps to 0, which erases
    // everything.
    text.erase(text.find_last_not_of(' ') + 1);
    if (text == station_.radiotext) return;
    station_.radiotext = std::move(text);
    ++station_.radiotext_serial;
}

}  // namespace tidelark
