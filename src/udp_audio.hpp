#pragma once
// Demodulated audio over UDP for decoders on this or another machine: 16-bit
// signed little-endian samples at the audio rate, mono, or interleaved
// left/right while WBFM decodes stereo, in datagrams of at most 1472 bytes (one
// Ethernet frame without fragmentation).

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tidelark {

// Largest datagram: a 1500-byte Ethernet payload less the IPv4 and UDP headers.
inline constexpr std::size_t kUdpAudioDatagramBytes = 1472;

struct UdpTarget {
    std::string host;  // a name, an IPv4 address, or an IPv6 address without its brackets
    std::uint16_t port = 0;
    bool operator==(const UdpTarget&) const = default;
};

// "HOST:PORT", with an IPv6 address in brackets ("[::1]:7355"); the port is
// 1 to 65535 in decimal. The text of the error says what is wrong.
Result<UdpTarget, std::string> parse_udp_target(std::string_view text);

// Gathers the audio of successive blocks into full datagrams and sends them
// without ever waiting: a datagram the system cannot take at once is dropped,
// so a slow or absent receiver costs datagrams, never time in the caller.
// Move-only; owns its socket.
class UdpAudioSender {
public:
    // Resolves the host (a name lookup may take a while: call it before the
    // demodulation thread starts) and opens a non-blocking socket. With `mono`,
    // stereo audio is sent as (left + right) / 2.
    static Result<UdpAudioSender, std::string> open(const UdpTarget& target, bool mono);

    UdpAudioSender(UdpAudioSender&& other) noexcept;
    UdpAudioSender& operator=(UdpAudioSender&& other) noexcept;
    UdpAudioSender(const UdpAudioSender&) = delete;
    UdpAudioSender& operator=(const UdpAudioSender&) = delete;
    ~UdpAudioSender();

    // One block's audio exactly as it goes to the sound card: mono values, or
    // left/right pairs when `stereo`. Full datagrams go out at once; the rest
    // waits for the next block. A block without audio (squelch closed, mode
    // Off) sends what is waiting, so the end of a transmission is not held
    // back, and so does a change between mono and stereo. Values beyond
    // +-1.0 are clipped. No allocation.
    void send(std::span<const float> audio, bool stereo);

    // Sends the samples waiting, if any.
    void flush();

    std::uint64_t datagrams_sent() const { return sent_; }
    std::uint64_t datagrams_dropped() const { return dropped_; }

private:
    UdpAudioSender(int fd, const sockaddr_storage& address, socklen_t address_length, bool mono);
    void put(float value);
    void close();

    int fd_ = -1;
    sockaddr_storage address_{};
    socklen_t address_length_ = 0;
    bool mono_ = false;
    std::size_t channels_ = 1;  // of the samples waiting in `datagram_`
    std::size_t filled_ = 0;    // bytes waiting in `datagram_`
    std::array<unsigned char, kUdpAudioDatagramBytes> datagram_{};
    std::uint64_t sent_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace tidelark
