// The paths rig control and UDP audio add: the demodulation thread's UDP tap
// per block, the UI loop's channel strength per measurement and the server's
// answer per line, each beside a floor measured in the same run.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "demod/demodulator.hpp"
#include "spectrum.hpp"
#include "rigctl.hpp"
#include "udp_audio.hpp"

using namespace tidelark;

namespace {

constexpr std::uint32_t kIqRate = 2400000;
constexpr std::size_t kIqBlock = 1024;  // the default FFT size: one block per spectrum frame

// A loopback UDP port that drains itself: the kernel drops what overflows
// its buffer, as it would for a decoder that reads too slowly.
class Sink {
public:
    Sink() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        address_ = address;
    }
    ~Sink() { ::close(fd_); }
    std::uint16_t port() const { return ntohs(address_.sin_port); }
    const sockaddr_in& address() const { return address_; }

private:
    int fd_;
    sockaddr_in address_{};
};

// One block's audio as the demodulator gives it: 1024 IQ samples at 2.4 Msps
// make 20.48 audio samples at 48 kHz, so blocks alternate between 20 and 21.
std::vector<float> audio_block(std::size_t values) {
    std::vector<float> audio(values);
    for (std::size_t i = 0; i < values; ++i) audio[i] = 0.5f * std::sin(static_cast<float>(i) * 0.13f);
    return audio;
}

// Audio values per block: 20 mono, 40 for stereo pairs. Items are audio values.
void BM_UdpTap(benchmark::State& state) {
    const bool stereo = state.range(0) != 0;
    const bool mono_mix = state.range(1) != 0;
    Sink sink;
    auto sender = UdpAudioSender::open(UdpTarget{"127.0.0.1", sink.port()}, mono_mix);
    if (!sender.ok()) {
        state.SkipWithError(sender.error().c_str());
        return;
    }
    const std::vector<float> audio = audio_block(stereo ? 40 : 20);
    for (auto _ : state) sender->send(audio, stereo);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * audio.size()));
    state.SetLabel(stereo ? (mono_mix ? "stereo mixed to mono" : "stereo") : "mono");
}
BENCHMARK(BM_UdpTap)->Args({0, 0})->Args({1, 0})->Args({1, 1});

// Floor: the datagrams alone, as many per value as the tap sends (one per
// 736 mono values), through the same system call.
void BM_FloorSendto(benchmark::State& state) {
    Sink sink;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    std::vector<unsigned char> datagram(kUdpAudioDatagramBytes, 0);
    const sockaddr_in to = sink.address();
    for (auto _ : state) {
        benchmark::DoNotOptimize(::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT,
                                          reinterpret_cast<const sockaddr*>(&to), sizeof to));
    }
    ::close(fd);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (kUdpAudioDatagramBytes / 2)));
}
BENCHMARK(BM_FloorSendto);

// The demodulation the tap rides on, per IQ block of the default size (FM at 2.4 Msps).
void BM_DemodulateBlock(benchmark::State& state) {
    Demodulator demod(DemodulatorConfig{kIqRate, 48000, DemodMode::FM, -80.0f, 0.0f});
    IqBlock block(kIqBlock);
    double phase = 0.0;
    for (std::size_t i = 0; i < block.size(); ++i) {
        phase += 2.0 * std::numbers::pi * 3000.0 * std::sin(2.0 * std::numbers::pi * 700.0 * i / kIqRate) / kIqRate;
        block[i] = IqSample(static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase)));
    }
    std::vector<float> audio;
    std::size_t values = 0;
    for (auto _ : state) {
        demod.process(block, audio);
        values += audio.size();
        benchmark::DoNotOptimize(audio.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(values));
}
BENCHMARK(BM_DemodulateBlock);

// A spectrum frame of `n` bins from a real spectrum processor.
SpectrumFrame frame(std::size_t n) {
    DspProcessor processor(n, 1.0f);
    IqBlock block(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double phase = 2.0 * std::numbers::pi * 100000.0 * static_cast<double>(i) / kIqRate;
        block[i] = IqSample(0.1f * static_cast<float>(std::cos(phase)), 0.1f * static_cast<float>(std::sin(phase)));
    }
    return processor.process(block);
}

// Arguments: FFT size, channel bandwidth in Hz. Items are bins in the channel.
void BM_ChannelStrength(benchmark::State& state) {
    const SpectrumFrame spectrum = frame(static_cast<std::size_t>(state.range(0)));
    const auto bandwidth = static_cast<float>(state.range(1));
    for (auto _ : state) {
        benchmark::DoNotOptimize(channel_strength_db(spectrum, kIqRate, 100000.0, bandwidth, DemodMode::WBFM));
    }
    const double bins = std::min<double>(spectrum.size(), bandwidth / (kIqRate / static_cast<double>(spectrum.size())));
    state.SetItemsProcessed(static_cast<std::int64_t>(static_cast<double>(state.iterations()) * bins));
}
BENCHMARK(BM_ChannelStrength)->Args({1024, 180000})->Args({65536, 2400000});

// Floor: a plain sum over the same number of bins.
void BM_FloorSumBins(benchmark::State& state) {
    const SpectrumFrame spectrum = frame(static_cast<std::size_t>(state.range(0)));
    const auto bins = static_cast<std::size_t>(std::min<double>(
        spectrum.size(), static_cast<double>(state.range(1)) / (kIqRate / static_cast<double>(spectrum.size()))));
    for (auto _ : state) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < bins; ++k) sum += spectrum[k];
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * bins));
}
BENCHMARK(BM_FloorSumBins)->Args({1024, 180000})->Args({65536, 2400000});

// The server's work for one line, query and change.
void BM_RigAnswer(benchmark::State& state) {
    const char* line = state.range(0) == 0 ? "f" : "+M USB 2400";
    RigView view;
    view.freq_hz = 145800000.0;
    view.mode = DemodMode::FM;
    view.bandwidth_hz = 30000.0f;
    for (auto _ : state) benchmark::DoNotOptimize(rig_answer(line, view));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetLabel(line);
}
BENCHMARK(BM_RigAnswer)->Arg(0)->Arg(1);

// Floor: formatting the frequency alone.
void BM_FloorFormatFrequency(benchmark::State& state) {
    char text[32];
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::snprintf(text, sizeof text, "%.0f\n", 145800000.0));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_FloorFormatFrequency);

}  // namespace

BENCHMARK_MAIN();
