#pragma once
// The demodulation thread's two recorders, IQ and audio, and what it tells the
// UI loop of them.

#include <cstdint>

#include "recording/recording.hpp"
#include "recording/transmission_recorder.hpp"

namespace tidelark {

struct Recorders {
    IqRecorder iq;
    WavRecorder wav;
    TransmissionRecorder tx;  // instead of `wav` with wav_split = "transmission"
    double tx_center_hz = 0.0;  // the centre when it started, until the radio's marks say
    std::uint32_t iq_commands = 0;   // start and stop commands handled, for RecordingStatus
    std::uint32_t wav_commands = 0;

    void close();
    // Tells the UI loop what the recorders really do (a start may have failed,
    // a full disk may have ended a recording). `status` may be null.
    void publish(RecordingStatus* status) const;
};

}  // namespace tidelark
