#include "demod/recorders.hpp"

namespace tidelark {

void Recorders::close() {
    iq.close();
    wav.close();
    tx.stop();
}

void Recorders::publish(RecordingStatus* status) const {
    if (status == nullptr) return;
    status->iq.publish(iq_commands, iq.is_open());
    status->wav.publish(wav_commands, wav.is_open() || tx.is_on());
    status->wav_files.store(tx.files(), std::memory_order_relaxed);
}

}  // namespace tidelark
