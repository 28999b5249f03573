#pragma once
// IQ correction of the stream, for the streaming thread: the radio's own
// automatic DC offset and IQ balance modes where it offers them, each on its
// own, and blocks::IqCorrector on every read for what it does not offer, so
// that the spectrum, the demodulator and the recordings all get the corrected
// samples.
//
// The radio's modes are touched only once the correction has been switched on
// (many radios start with their automatic DC removal on, and a user who never
// asked for correction keeps it that way); switching it off puts each mode
// back to what the radio had before.

#include <optional>
#include <span>

#include "blocks/iq_corrector.hpp"
#include "commands.hpp"

struct SoapySDRDevice;

namespace tidelark {

// One automatic mode of the radio, DC offset or IQ balance, through SoapySDR.
class RadioCorrectionMode {
public:
    enum class Kind { DcOffset, IqBalance };
    RadioCorrectionMode(SoapySDRDevice* device, Kind kind) : device_(device), kind_(kind) {}

    // Switches the mode on when the radio offers it; true when the radio now
    // corrects this itself.
    bool engage();
    // Back to what the radio had before engage(); nothing if it was not engaged.
    void release();
    bool engaged() const { return engaged_; }

private:
    bool offered();
    bool read_mode() const;
    bool write_mode(bool automatic);

    SoapySDRDevice* device_;
    Kind kind_;
    std::optional<bool> offered_;  // asked once, when first engaged
    bool before_ = false;
    bool engaged_ = false;
};

class IqCorrection {
public:
    // A rate that is not known (not a positive finite number) is taken as
    // kAssumedRateHz: the corrector's time constants are then off by the ratio,
    // and it still corrects.
    static constexpr double kAssumedRateHz = 2.4e6;

    IqCorrection(SoapySDRDevice* device, double rate_hz, bool on);

    void set(bool on);
    bool on() const { return on_; }
    // True while blocks::IqCorrector runs on the samples (some part of the
    // correction is not the radio's own).
    bool in_software() const { return in_software_; }

    // The offset and imbalance measured so far belong to the old tuning.
    void retuned() { corrector_.reset(); }
    void rate_changed(double rate_hz);

    // Corrects one read in place; no allocation.
    void process(std::span<IqSample> samples);

private:
    static double usable_rate(double rate_hz);

    RadioCorrectionMode dc_offset_;
    RadioCorrectionMode iq_balance_;
    blocks::IqCorrector corrector_;
    bool on_ = false;
    bool in_software_ = false;
};

}  // namespace tidelark
