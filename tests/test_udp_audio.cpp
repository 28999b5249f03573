/*
 * Tests the audio output over UDP: first the reading of HOST:PORT text into a target, then the
 * sender that turns float samples into 16-bit datagrams. The sender tests use real loopback
 * sockets. A Listener binds first, because open_sender needs its port, and datagrams() later
 * collects what arrived so that sizes, bytes and counters can be compared. The sender holds back a
 * datagram that is not yet full, so a test flushes, or sends an empty block, before it looks for
 * the rest.
 */
#include "udp_audio.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tidelark {
namespace {

// The brackets around an IPv6 address are not part of the host, while a zone such as %eth0 is. A
// leading zero in the port does not make it octal: 07355 is 7355.
TEST(UdpTarget, ReadsHostAndPort) {
    const std::pair<std::string, UdpTarget> cases[] = {
        {"127.0.0.1:7355", {"127.0.0.1", 7355}},
        {"localhost:1", {"localhost", 1}},
        {"decoder.local:65535", {"decoder.local", 65535}},
        {"[::1]:7355", {"::1", 7355}},
        {"[fe80::1%eth0]:7355", {"fe80::1%eth0", 7355}},
        {"192.168.1.255:07355", {"192.168.1.255", 7355}},
    };
    for (const auto& [text, expected] : cases) {
        const auto parsed = parse_udp_target(text);
        ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error();
        EXPECT_EQ(*parsed, expected) << text;
    }
}

// Ports 0 and 65536 lie just outside the range. In ::1:7355 the last colon could belong to the
// address, so the brackets are demanded instead of guessing.
TEST(UdpTarget, RefusesWhatIsNotHostAndPort) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "':PORT' is missing"},
        {"127.0.0.1", "':PORT' is missing"},
        {":7355", "the host is missing"},
        {"[]:7355", "the host is missing"},
        {"host:", "the port must be a number from 1 to 65535"},
        {"host:0", "the port must be a number from 1 to 65535"},
        {"host:65536", "the port must be a number from 1 to 65535"},
        {"host:123456", "the port must be a number from 1 to 65535"},
        {"host:-1", "the port must be a number from 1 to 65535"},
        {"host:7355 ", "the port must be a number from 1 to 65535"},
        {"::1:7355", "an IPv6 address goes in brackets"},
        {"[::1]", "':PORT' must follow the address"},
        {"[::1:7355", "'[' without ']'"},
        {"two words:7355", "the host contains a space or a control character"},
        {"tab\there:7355", "the host contains a space or a control character"},
        {"esc\x1b:7355", "the host contains a space or a control character"},
    };
    for (const auto& [text, reason] : cases) {
        const auto parsed = parse_udp_target(text);
        ASSERT_FALSE(parsed.ok()) << text;
        // The reason is looked for inside the message, so the words around it may change without
        // breaking the test.
        EXPECT_NE(parsed.error().find(reason), std::string::npos) << text << ": " << parsed.error();
    }
}

// A UDP socket on loopback that collects what arrives.
class Listener {
public:
    // The address leaves the port at 0, so the system picks a free one and tests running side by
    // side do not collide. From the bind on, the kernel queues what arrives, which lets a test
    // send first and read later.
    Listener() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // getsockname reads this as the size of the buffer, so it must be set before the call.
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

    // Every datagram waiting now (after a short wait for the first).
    std::vector<std::vector<unsigned char>> datagrams() {
        std::vector<std::vector<unsigned char>> all;
        pollfd p{fd_, POLLIN, 0};
        // The first datagram gets up to a second and each later one 50 ms. The call therefore ends
        // 50 ms after the last arrival, and takes the whole second when nothing comes.
        int wait_ms = 1000;
        while (::poll(&p, 1, wait_ms) == 1) {
            // Larger than any UDP payload, so recv cannot cut a datagram short and hide a wrong
            // size.
            std::vector<unsigned char> buffer(65536);
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n < 0) break;
            buffer.resize(static_cast<std::size_t>(n));
            all.push_back(std::move(buffer));
            wait_ms = 50;
        }
        return all;
    }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

std::vector<std::int16_t> samples_of(const std::vector<unsigned char>& datagram) {
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i + 1 < datagram.size(); i += 2) {
        // The low byte comes first: 0x01, 0x80 gives 0x8001, which the cast turns into -32767. A
        // single odd byte at the end would be left out.
        samples.push_back(static_cast<std::int16_t>(datagram[i] | (datagram[i + 1] << 8)));
    }
    return samples;
}

UdpAudioSender open_sender(const Listener& listener, bool mono = false) {
    auto sender = UdpAudioSender::open(UdpTarget{"127.0.0.1", listener.port()}, mono);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that returns one.
    EXPECT_TRUE(sender.ok()) << sender.error();
    return std::move(sender).value();
}

TEST(UdpAudio, FullDatagramsGoOutAtOnceAndTheRestWithTheNextEmptyBlock) {
    Listener listener;
    UdpAudioSender sender = open_sender(listener);
    std::vector<float> block(1000);
    // A ramp in steps of about 33 after scaling, so a lost, doubled or swapped sample shows up in
    // the comparison below.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i) / 1000.0f;
    sender.send(block, false);
    auto first = listener.datagrams();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].size(), kUdpAudioDatagramBytes);  // 736 samples
    sender.send({}, false);  // squelch closed: what waits goes now
    auto rest = listener.datagrams();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].size(), 2 * (1000 - 736));
    std::vector<std::int16_t> all = samples_of(first[0]);
    const std::vector<std::int16_t> tail = samples_of(rest[0]);
    all.insert(all.end(), tail.begin(), tail.end());
    ASSERT_EQ(all.size(), 1000u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(all[i], static_cast<std::int16_t>(std::lrint(block[i] * 32767.0f))) << i;
    }
    EXPECT_EQ(sender.datagrams_sent(), 2u);
    EXPECT_EQ(sender.datagrams_dropped(), 0u);
}

TEST(UdpAudio, SamplesAreSixteenBitLittleEndianClipped) {
    Listener listener;
    UdpAudioSender sender = open_sender(listener);
    // The scale is 32767 on both sides, so -1.0 becomes -32767 (0x8001), and -7.0 is clipped to
    // that same value, not to -32768.
    const std::vector<float> values{0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 2.0f, -7.0f, std::nanf(""), 1.0f / 32767.0f};
    sender.send(values, false);
    // Nine samples come nowhere near filling a datagram, so nothing would arrive without the
    // flush.
    sender.flush();
    auto datagrams = listener.datagrams();
    ASSERT_EQ(datagrams.size(), 1u);
    const std::vector<unsigned char> expected{
        0x00, 0x00,  // 0
        0x00, 0x40,  // 16384 (16383.5 to even)
        0x00, 0xC0,  // -16384
        0xFF, 0x7F,  // 32767
        0x01, 0x80,  // -32767
        0xFF, 0x7F,  // clipped
        0x01, 0x80,  // clipped
        0x00, 0x00,  // not a number: silence
        0x01, 0x00,  // 1
    };
    EXPECT_EQ(datagrams[0], expected);
}

// A stereo frame takes 4 bytes, so 368 of the 500 frames fill one datagram and 132 follow. Mixed
// down, each frame is the mean (0.25 - 0.75) / 2 = -0.25 in 2 bytes, and all 500 fit in one.
TEST(UdpAudio, StereoIsInterleavedInWholeFramesOrMixedDownToMono) {
    std::vector<float> frames;
    for (int i = 0; i < 500; ++i) {
        frames.push_back(0.25f);   // left
        frames.push_back(-0.75f);  // right
    }
    {
        Listener listener;
        UdpAudioSender sender = open_sender(listener);
        sender.send(frames, true);
        sender.flush();
        auto datagrams = listener.datagrams();
        ASSERT_EQ(datagrams.size(), 2u);
        EXPECT_EQ(datagrams[0].size(), kUdpAudioDatagramBytes);  // 368 frames
        EXPECT_EQ(datagrams[1].size(), 4u * (500 - 368));
        for (const auto& datagram : datagrams) {
            const auto samples = samples_of(datagram);
            // Each datagram must begin with a left sample; a frame split between two would swap
            // the channels in the second.
            for (std::size_t i = 0; i < samples.size(); i += 2) {
                ASSERT_EQ(samples[i], std::lrint(0.25f * 32767.0f));
                ASSERT_EQ(samples[i + 1], std::lrint(-0.75f * 32767.0f));
            }
        }
    }
    {
        Listener listener;
        UdpAudioSender sender = open_sender(listener, true);
        sender.send(frames, true);
        sender.flush();
        auto datagrams = listener.datagrams();
        ASSERT_EQ(datagrams.size(), 1u);
        const auto samples = samples_of(datagrams[0]);
        ASSERT_EQ(samples.size(), 500u);
        for (std::int16_t sample : samples) ASSERT_EQ(sample, std::lrint(-0.25f * 32767.0f));
    }
}

// Together the three blocks are only 80 bytes and would fit in one datagram, so it is the change
// of format that ends each one.
TEST(UdpAudio, AChangeBetweenMonoAndStereoStartsANewDatagram) {
    Listener listener;
    UdpAudioSender sender = open_sender(listener);
    const std::vector<float> mono(10, 0.5f);
    const std::vector<float> stereo(20, -0.5f);
    sender.send(mono, false);
    sender.send(stereo, true);
    sender.send(mono, false);
    sender.flush();
    auto datagrams = listener.datagrams();
    ASSERT_EQ(datagrams.size(), 3u);
    EXPECT_EQ(datagrams[0].size(), 20u);
    EXPECT_EQ(datagrams[1].size(), 40u);
    EXPECT_EQ(datagrams[2].size(), 20u);
}

// Nobody reading, or nobody there at all: the sender keeps going and counts
// what the system would not take.
TEST(UdpAudio, AnAbsentOrSlowReceiverNeverHoldsTheSenderUp) {
    Listener slow;  // never read until the end
    UdpAudioSender to_slow = open_sender(slow);
    auto nobody = UdpAudioSender::open(UdpTarget{"127.0.0.1", 9}, false);  // discard port, no listener
    ASSERT_TRUE(nobody.ok());
    // Exactly one full datagram, so each send makes one and the two counters must add up to 5000.
    // How they divide depends on the system, so only the sum is checked.
    const std::vector<float> block(736, 0.1f);
    for (int i = 0; i < 5000; ++i) {
        to_slow.send(block, false);
        nobody->send(block, false);
    }
    EXPECT_EQ(to_slow.datagrams_sent() + to_slow.datagrams_dropped(), 5000u);
    EXPECT_EQ(nobody->datagrams_sent() + nobody->datagrams_dropped(), 5000u);
    EXPECT_GT(slow.datagrams().size(), 0u);
}

TEST(UdpAudio, AnUnknownHostIsReported) {
    // The .invalid top-level domain is reserved and never resolves.
    auto sender = UdpAudioSender::open(UdpTarget{"no-such-host.invalid", 7355}, false);
    EXPECT_FALSE(sender.ok());
}

}  // namespace
}  // namespace tidelark
