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
    // Between the end of the radio's stream and its next sample: the
    // recordings on then start new files once samples come again.
    bool radio_away = false;
    bool iq_resumes = false;
    bool wav_resumes = false;

    void close();
    // The radio's stream ended: every file ends now, validly; the recordings
    // that ran resume when the radio is back.
    void radio_gone();
    // Tells the UI loop what the recorders really do (a start may have failed,
    // a full disk may have ended a recording). `status` may be null.
    void publish(RecordingStatus* status) const;
};

}  // namespace tidelark
