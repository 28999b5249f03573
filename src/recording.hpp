#pragma once
// Recorders owned by the demodulation thread: raw IQ to SigMF (a .cf32 data file
// with a .cf32.sigmf-meta beside it) and demodulated audio to 32-bit float WAV.
// Both print their own messages on standard error and never stop the thread.

#include <cstdint>
#include <span>
#include <string>

#include "types.hpp"

namespace tidelark {

class IqRecorder {
public:
    IqRecorder() = default;
    IqRecorder(const IqRecorder&) = delete;
    IqRecorder& operator=(const IqRecorder&) = delete;
    ~IqRecorder();  // closes silently

    // Opens a new recording in `dir` (closing an open one silently first).
    void start(double center_freq_hz, std::uint32_t iq_rate, const std::string& dir);
    // Appends samples unchanged.
    void write(std::span<const IqSample> samples);
    // The IQ rate changed: an open recording continues in a new file pair.
    void set_rate(std::uint32_t iq_rate);
    // Stops on the user's request ("Recording stopped"); nothing when closed.
    void stop();
    // Flushes and closes, printing nothing (thread end).
    void close();
    bool is_open() const;

private:
    struct Impl;
    Impl* impl_ = nullptr;
};

class WavRecorder {
public:
    WavRecorder() = default;
    WavRecorder(const WavRecorder&) = delete;
    WavRecorder& operator=(const WavRecorder&) = delete;
    ~WavRecorder();  // finalizes silently

    // Opens a new file with `channels` channels (2 for WBFM, else 1).
    void start(double center_freq_hz, std::uint32_t audio_rate, std::uint16_t channels,
               const std::string& dir);
    // Appends one block's audio: mono values when `stereo` is false, else
    // left/right pairs. Converted to the file's channel count.
    void write(std::span<const float> audio, bool stereo);
    void stop();
    void close();
    bool is_open() const;

private:
    struct Impl;
    Impl* impl_ = nullptr;
};

}  // namespace tidelark
