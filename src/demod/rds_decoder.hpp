#pragma once
// RDS block decoder: takes the bit stream that the RDS demodulator recovers
// (already differentially decoded, 1187.5 bit/s), finds the block boundaries by
// the offset words, checks and corrects each 26-bit block by its syndrome, and
// keeps what groups 0A/0B and 2A/2B say: programme identification, the
// programme service name (PS), the traffic flags and the radiotext.
//
// Everything here is plain bit arithmetic on one thread; nothing allocates per
// bit except when a new text is published.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tidelark {

// The five offset words that mark a block's place in its group (C' replaces C
// in version B groups).
enum class RdsOffset : std::uint8_t { A, B, C, CPrime, D };

// 10-bit offset word added to the check bits of a block of that place.
std::uint16_t rds_offset_word(RdsOffset offset);

// Remainder of the 26-bit word (information in bits 25..10, check bits 9..0)
// divided by the code's generator x^10+x^8+x^7+x^5+x^4+x^3+1. An undamaged
// block's syndrome is the offset word of its place.
std::uint16_t rds_syndrome(std::uint32_t block);

// The 26-bit block carrying `info` at place `offset`.
std::uint32_t rds_encode_block(std::uint16_t info, RdsOffset offset);

enum class RdsBlockStatus : std::uint8_t { Clean, Corrected, Uncorrectable };

struct RdsBlockCheck {
    RdsBlockStatus status = RdsBlockStatus::Uncorrectable;
    std::uint16_t info = 0;  // valid unless Uncorrectable
};

// Longest error burst corrected by default. The code is shortened cyclic with a
// minimum distance of only 3, so correcting more buys little at low signal
// levels and turns far more damaged blocks into wrong ones; bursts of two
// cover the pair of errors that one wrong channel bit leaves after the
// differential decoding.
inline constexpr int kRdsDefaultMaxBurst = 2;

// Checks `block` as one of place `expected` and corrects a single burst of at
// most `max_burst` bits (1..5) when the syndrome names one.
RdsBlockCheck rds_check_block(std::uint32_t block, RdsOffset expected, int max_burst = kRdsDefaultMaxBurst);

// One group as the block layer delivers it: the four information words and
// whether each passed the check (block 3 is C' in version B groups).
struct RdsGroup {
    std::array<std::uint16_t, 4> blocks{};
    std::array<bool, 4> valid{};
};

// What the station has said so far. Texts are UTF-8, converted from the RDS
// character table; control codes become spaces, so they hold no control
// characters (the screen still sanitises them, as every outside text).
struct RdsStation {
    std::optional<std::uint16_t> pi;  // confirmed by two groups in a row
    bool tp = false;                  // traffic programme
    bool ta = false;                  // traffic announcement running
    std::string ps;                   // last complete PS, empty until one is
    std::string radiotext;            // last complete radiotext, empty until one is
    std::uint32_t ps_serial = 0;      // counts changes of ps
    std::uint32_t radiotext_serial = 0;
};

// Counters for tests and measurements.
struct RdsBlockCounts {
    std::uint64_t clean = 0;
    std::uint64_t corrected = 0;
    std::uint64_t uncorrectable = 0;
    std::uint64_t groups = 0;
};

class RdsDecoder {
public:
    explicit RdsDecoder(int max_burst = kRdsDefaultMaxBurst);

    // Forgets everything: synchronisation, texts, counters (a retune).
    void reset();

    // One bit each (0 or non-zero), oldest first.
    void push_bits(std::span<const std::uint8_t> bits);
    void push_bit(bool bit);

    // A group from elsewhere (tests, or a block layer of another kind).
    void take_group(const RdsGroup& group);

    bool synchronized() const { return synced_; }
    const RdsStation& station() const { return station_; }
    const RdsBlockCounts& counts() const { return counts_; }

    // PS characters as received so far, '\0' where none came yet; for tests.
    const std::array<std::uint8_t, 8>& ps_raw() const { return ps_chars_; }

private:
    static constexpr int kRadiotextMax = 64;

    void hunt(std::uint64_t position);
    void take_block(std::uint32_t word);
    RdsBlockCheck check_at_place(std::uint32_t word, int place) const;
    void store_block(int place, const RdsBlockCheck& check);
    std::uint32_t word_ending_before(int bits) const;
    void lose_sync();
    void take_pi(std::uint16_t pi);
    void take_ps_segment(unsigned segment, std::uint16_t chars);
    void take_radiotext(const RdsGroup& group, bool version_b);
    void store_radiotext_chars(int at, std::uint16_t chars);
    void publish_ps();
    void publish_radiotext();
    void clear_texts();

    int max_burst_;

    // Block layer.
    std::uint32_t shift_ = 0;       // last 26 bits, newest in bit 0
    std::uint64_t recent_low_ = 0;  // last 128 bits, newest in bit 0 of the low word,
    std::uint64_t recent_high_ = 0; // so the blocks before the synchronisation count too
    std::uint64_t bit_count_ = 0;   // bits taken since reset
    bool synced_ = false;
    int bits_to_block_ = 0;         // while synchronised: bits until the next block ends
    int block_index_ = 0;           // place (0..3) of the block being received
    int bad_in_a_row_ = 0;
    RdsGroup group_{};

    // Candidates seen while hunting: where an offset word matched, and which.
    struct Candidate {
        std::uint64_t position = 0;
        int place = 0;
        bool used = false;
    };
    std::array<Candidate, 8> candidates_{};
    std::size_t next_candidate_ = 0;

    // Group layer.
    RdsStation station_;
    RdsBlockCounts counts_;
    std::optional<std::uint16_t> pi_seen_;  // PI of the previous group, unconfirmed
    std::array<std::uint8_t, 8> ps_chars_{};
    std::array<std::uint8_t, 8> ps_seen_{};  // times each character came the same in a row
    std::array<std::uint8_t, kRadiotextMax> rt_chars_{};
    std::array<std::uint8_t, kRadiotextMax> rt_seen_{};
    std::optional<bool> rt_ab_;        // the text A/B flag, which toggles for a new text
    std::optional<bool> rt_version_b_;
};

// One character of the RDS table as UTF-8; control codes and the unused code
// give a space.
std::string_view rds_char_utf8(std::uint8_t code);

}  // namespace tidelark
