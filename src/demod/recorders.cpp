/*
 * Ends, suspends and reports the IQ, audio and transmission recorders together.
 */
#include "demod/recorders.hpp"

namespace tidelark {

void Recorders::close() {
    iq.close();
    wav.close();
    tx.stop();
}

void Recorders::radio_gone() {
    radio_away = true;
    // Must be read before the closes below; or-ing keeps a mark from an earlier call whose files
    // are already closed.
    iq_resumes = iq_resumes || iq.is_open();
    wav_resumes = wav_resumes || wav.is_open();
    iq.close();
    wav.close();
    tx.break_off();
    if (iq_resumes || wav_resumes || tx.is_on()) say_line("Recording goes on in new files when the radio is back");
}

void Recorders::publish(RecordingStatus* status) const {
    if (status == nullptr) return;
    // A recording waiting for the radio still counts as on.
    status->iq.publish(iq_commands, iq.is_open() || iq_resumes);
    status->wav.publish(wav_commands, wav.is_open() || tx.is_on() || wav_resumes);
    status->wav_files.store(tx.files(), std::memory_order_relaxed);
}

}  // namespace tidelark
