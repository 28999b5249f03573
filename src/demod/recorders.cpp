#include "demod/recorders.hpp"

namespace tidelark {

void Recorders::close() {
    iq.close();
    wav.close();
}

void Recorders::publish(RecordingStatus* status) const {
    if (status == nullptr) return;
    status->iq.publish(iq_commands, iq.is_open());
    status->wav.publish(wav_commands, wav.is_open());
}

}  // namespace tidelark
