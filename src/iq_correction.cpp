#include "iq_correction.hpp"

#include <SoapySDR/Constants.h>
#include <SoapySDR/Device.h>
#include <SoapySDR/Device.hpp>

#include <cmath>

namespace tidelark {
namespace {

constexpr std::size_t kChannel = 0;

bool call_succeeded() { return SoapySDRDevice_lastStatus() == 0; }

// SoapySDR 0.8.1's C layer hands SoapySDRDevice_setIQBalanceMode on to the
// driver's setIQBalance (a fixed correction of `automatic` + 0j) instead of
// its setIQBalanceMode, so this one call goes through the C++ interface; the
// C handle is the C++ device, as SoapySDRDevice_make casts it.
bool set_iq_balance_mode(SoapySDRDevice* device, bool automatic) {
    try {
        reinterpret_cast<SoapySDR::Device*>(device)->setIQBalanceMode(SOAPY_SDR_RX, kChannel, automatic);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

bool RadioCorrectionMode::offered() {
    if (!offered_) {
        const bool has = kind_ == Kind::DcOffset ? SoapySDRDevice_hasDCOffsetMode(device_, SOAPY_SDR_RX, kChannel)
                                                 : SoapySDRDevice_hasIQBalanceMode(device_, SOAPY_SDR_RX, kChannel);
        offered_ = has && call_succeeded();
    }
    return *offered_;
}

// A radio that cannot say is taken as having had the mode off.
bool RadioCorrectionMode::read_mode() const {
    const bool automatic = kind_ == Kind::DcOffset ? SoapySDRDevice_getDCOffsetMode(device_, SOAPY_SDR_RX, kChannel)
                                                   : SoapySDRDevice_getIQBalanceMode(device_, SOAPY_SDR_RX, kChannel);
    return automatic && call_succeeded();
}

bool RadioCorrectionMode::write_mode(bool automatic) {
    if (kind_ == Kind::IqBalance) return set_iq_balance_mode(device_, automatic);
    return SoapySDRDevice_setDCOffsetMode(device_, SOAPY_SDR_RX, kChannel, automatic) == 0;
}

// A radio that refuses the mode is corrected in software instead.
bool RadioCorrectionMode::engage() {
    if (engaged_ || !offered()) return engaged_;
    before_ = read_mode();
    engaged_ = write_mode(true);
    return engaged_;
}

void RadioCorrectionMode::release() {
    if (!engaged_) return;
    (void)write_mode(before_);
    engaged_ = false;
}

IqCorrection::IqCorrection(SoapySDRDevice* device, double rate_hz, bool on)
    : dc_offset_(device, RadioCorrectionMode::Kind::DcOffset),
      iq_balance_(device, RadioCorrectionMode::Kind::IqBalance),
      corrector_(usable_rate(rate_hz)) {
    set(on);
}

// blocks::IqCorrector removes both at once; where the radio takes care of one
// of them, its part measures next to nothing and leaves the signal as it is.
void IqCorrection::set(bool on) {
    if (on == on_) return;
    on_ = on;
    if (on) {
        dc_offset_.engage();
        iq_balance_.engage();
        corrector_.reset();  // what it measured before it was switched off is stale
    } else {
        dc_offset_.release();
        iq_balance_.release();
    }
    in_software_ = on && !(dc_offset_.engaged() && iq_balance_.engaged());
}

void IqCorrection::rate_changed(double rate_hz) { corrector_ = blocks::IqCorrector(usable_rate(rate_hz)); }

void IqCorrection::process(std::span<IqSample> samples) {
    if (!in_software_) return;
    corrector_.process_in_place(samples.data(), samples.size());
    // A non-finite sample from the radio would stay in the running averages.
    if (!corrector_.finite()) corrector_.reset();
}

double IqCorrection::usable_rate(double rate_hz) {
    return std::isfinite(rate_hz) && rate_hz > 0.0 ? rate_hz : kAssumedRateHz;
}

}  // namespace tidelark
