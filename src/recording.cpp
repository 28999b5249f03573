// Placeholder until the recorders are written: no recording is ever open.
#include "recording.hpp"

namespace tidelark {

// Nothing here assigns impl_, so it stays null and the destructor has nothing to close or free.
IqRecorder::~IqRecorder() = default;
void IqRecorder::start(double, std::uint32_t, const std::string&) {}
void IqRecorder::write(std::span<const IqSample>) {}
void IqRecorder::set_rate(std::uint32_t) {}
void IqRecorder::stop() {}
void IqRecorder::close() {}
// Constant false agrees with start, which opens nothing, so the answer is the same right after a
// start call.
bool IqRecorder::is_open() const { return false; }

WavRecorder::~WavRecorder() = default;
void WavRecorder::start(double, std::uint32_t, std::uint16_t, const std::string&) {}
void WavRecorder::write(std::span<const float>, bool) {}
void WavRecorder::stop() {}
void WavRecorder::close() {}
bool WavRecorder::is_open() const { return false; }

}  // namespace tidelark
