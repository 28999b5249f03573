/*
 * Turns blocks of float audio into datagrams of 16-bit samples and sends them to one fixed UDP
 * target. A target text goes through parse_udp_target, and open resolves the result to a single
 * address and makes the socket. After that, send picks the channel layout, put converts and stores
 * one sample at a time, and flush hands the buffer to the system when it is full, when the layout
 * changes or when a block is empty. One buffer and its fill count are shared by these three
 * without a lock, so calls on one sender must not overlap.
 */
#include "udp_audio.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

namespace tidelark {
namespace {

// An empty text is refused as well as signs and spaces, so "+80" and "-1" are not numbers here.
bool is_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool has_space_or_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass as a control
        // character without this cast.
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
    });
}

Result<std::uint16_t, std::string> parse_port(std::string_view text) {
    // At most five digits, so the value cannot overflow before the range check.
    if (!is_digits(text) || text.size() > 5) return fail(std::string("the port must be a number from 1 to 65535"));
    unsigned value = 0;
    for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
    // Leading zeros are accepted: "00080" gives 80, while "00000" and "65536" are refused here.
    if (value < 1 || value > 65535) return fail(std::string("the port must be a number from 1 to 65535"));
    return static_cast<std::uint16_t>(value);
}

// Full scale 1.0 to a 16-bit sample, clipped; not-a-number gives silence.
std::int16_t to_s16(float value) {
    // Only not-a-number differs from itself; std::clamp would pass it on, and std::lrint has no
    // defined result for it.
    if (!(value == value)) return 0;
    const float clipped = std::clamp(value, -1.0f, 1.0f);
    // The same factor serves both signs, so -1.0 gives -32767 and -32768 is never produced.
    return static_cast<std::int16_t>(std::lrint(clipped * 32767.0f));
}

}  // namespace

Result<UdpTarget, std::string> parse_udp_target(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        // For "[::1]:7355", close is 4, the host becomes "::1" and rest is ":7355".
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return fail(std::string("'[' without ']' around the address"));
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (rest.empty() || rest.front() != ':') return fail(std::string("':PORT' must follow the address"));
        port = rest.substr(1);
    } else {
        // Splitting at the last colon makes "::1:7355" yield the host "::1", whose own colons then
        // reveal an IPv6 address without brackets.
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return fail(std::string("':PORT' is missing"));
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos)
            return fail(std::string("an IPv6 address goes in brackets: [ADDRESS]:PORT"));
    }
    if (host.empty()) return fail(std::string("the host is missing"));
    if (has_space_or_control(host)) return fail(std::string("the host contains a space or a control character"));
    auto number = parse_port(port);
    if (!number.ok()) return fail(std::move(number).error());
    return UdpTarget{std::string(host), *number};
}

Result<UdpAudioSender, std::string> UdpAudioSender::open(const UdpTarget& target, bool mono) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(target.port);
    // EAI_SYSTEM means the cause is in errno; the other codes have their own texts.
    if (const int error = ::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found); error != 0) {
        return fail(std::string(error == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(error)));
    }
    // The first address found is copied out, because freeaddrinfo releases the memory it lies in.
    // sockaddr_storage has room for IPv4 and IPv6 alike.
    sockaddr_storage address{};
    const socklen_t length = found->ai_addrlen;
    std::memcpy(&address, found->ai_addr, std::min<std::size_t>(length, sizeof address));
    const int family = found->ai_family;
    ::freeaddrinfo(found);

    const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::string(std::strerror(errno)));
    if (family == AF_INET) {
        // A subnet's broadcast address is a usual target for audio meant for
        // several decoders; without this every datagram to it is refused.
        const int on = 1;
        (void)::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    }
    return UdpAudioSender(fd, address, length, mono);
}

UdpAudioSender::UdpAudioSender(int fd, const sockaddr_storage& address, socklen_t address_length, bool mono)
    : fd_(fd), address_(address), address_length_(address_length), mono_(mono) {}

// The source is left with descriptor -1, so its destructor does not close the socket that moved
// here, and with no bytes waiting, so a later flush on it does nothing.
UdpAudioSender::UdpAudioSender(UdpAudioSender&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      address_(other.address_),
      address_length_(other.address_length_),
      mono_(other.mono_),
      channels_(other.channels_),
      filled_(std::exchange(other.filled_, 0)),
      datagram_(other.datagram_),
      sent_(other.sent_),
      dropped_(other.dropped_) {}

UdpAudioSender& UdpAudioSender::operator=(UdpAudioSender&& other) noexcept {
    // Without this test, assigning a sender to itself would close the socket it is still using.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        address_ = other.address_;
        address_length_ = other.address_length_;
        mono_ = other.mono_;
        channels_ = other.channels_;
        filled_ = std::exchange(other.filled_, 0);
        datagram_ = other.datagram_;
        sent_ = other.sent_;
        dropped_ = other.dropped_;
    }
    return *this;
}

UdpAudioSender::~UdpAudioSender() { close(); }

void UdpAudioSender::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void UdpAudioSender::send(std::span<const float> audio, bool stereo) {
    if (audio.empty()) {
        flush();
        return;
    }
    const std::size_t channels = stereo && !mono_ ? 2 : 1;
    if (channels != channels_) {
        // The waiting samples must leave before channels_ changes, so that no datagram mixes mono
        // and stereo.
        flush();
        channels_ = channels;
    }
    if (stereo && mono_) {
        // The bound i + 1 skips a last value that has no partner.
        for (std::size_t i = 0; i + 1 < audio.size(); i += 2) put((audio[i] + audio[i + 1]) * 0.5f);
    } else {
        // A stereo datagram holds whole frames: 1472 bytes are 368 of them.
        const std::size_t count = stereo ? audio.size() / 2 * 2 : audio.size();
        for (std::size_t i = 0; i < count; ++i) put(audio[i]);
    }
}

// There is room for two bytes on entry, since the buffer's size is even and a full buffer is
// flushed at once. The low byte goes first on any host: 0.5 becomes 16384, or 0x4000, stored as 00
// 40.
void UdpAudioSender::put(float value) {
    const auto sample = static_cast<std::uint16_t>(to_s16(value));
    datagram_[filled_] = static_cast<unsigned char>(sample & 0xFFu);
    datagram_[filled_ + 1] = static_cast<unsigned char>(sample >> 8);
    filled_ += 2;
    if (filled_ == datagram_.size()) flush();
}

void UdpAudioSender::flush() {
    if (filled_ == 0) return;
    const ssize_t written = ::sendto(fd_, datagram_.data(), filled_, MSG_DONTWAIT | MSG_NOSIGNAL,
                                     reinterpret_cast<const sockaddr*>(&address_), address_length_);
    // An error returns -1 and counts as a drop. The buffer is emptied in both cases, so a failed
    // datagram is not tried again.
    if (written == static_cast<ssize_t>(filled_)) {
        ++sent_;
    } else {
        ++dropped_;
    }
    filled_ = 0;
}

}  // namespace tidelark
