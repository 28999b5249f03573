#pragma once
// Detector of one sub-audible (CTCSS) tone in narrow-FM discriminator audio,
// where 5 kHz deviation is 0.5.
//
// Neighbouring standard tones are as little as 2.3 Hz apart, closer than what
// a quarter-second window can resolve by magnitude. So the audio is mixed by
// the wanted tone to 0 Hz, averaged and decimated to about kDecimatedHz,
// low-passed at kLowPassHz, and what decides is the rotation left over: the
// phase advance of the low-passed tone over kFineLagS gives its offset from
// the wanted frequency, and over the shorter kCoarseLagS settles which turn
// the fine one is on. The tone is present once its level and offset have been
// inside the open limits for kOpenHoldS, until they leave the wider close
// limits.

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>

namespace tidelark::blocks {

// The standard tones, in tenths of a hertz.
inline constexpr std::array<std::uint16_t, 50> kCtcssTonesTenthHz = {
    670,  693,  719,  744,  770,  797,  825,  854,  885,  915,  948,  974,  1000, 1035, 1072, 1109, 1148,
    1188, 1230, 1273, 1318, 1365, 1413, 1462, 1514, 1567, 1598, 1622, 1655, 1679, 1713, 1738, 1773, 1799,
    1835, 1862, 1899, 1928, 1966, 1995, 2035, 2065, 2107, 2181, 2257, 2291, 2336, 2418, 2503, 2541};

class CtcssDetector {
public:
    static constexpr double kDecimatedHz = 400.0;
    static constexpr double kLowPassHz = 6.0;       // 4th-order Butterworth
    static constexpr double kFineLagS = 0.060;
    static constexpr double kCoarseLagS = 0.015;
    static constexpr double kSmoothS = 0.020;       // one-pole on the lag products
    static constexpr double kOpenLevel = 0.02;      // tone amplitude (200 Hz deviation)
    static constexpr double kCloseLevel = 0.014;
    static constexpr double kOpenShare = 0.15;      // of the power about the tone
    static constexpr double kCloseShare = 0.1;
    static constexpr double kOpenOffsetHz = 0.8;
    static constexpr double kCloseOffsetHz = 1.2;
    static constexpr double kCoarseOffsetHz = 3.0;
    static constexpr double kOpenHoldS = 0.060;     // inside the open limits this long to open

    CtcssDetector(double tone_hz, double rate_hz);

    void reset();
    // False once an overflow upstream has left a non-finite memory; the
    // detector would never open again until reset.
    bool finite() const;
    // Reads n samples of discriminator audio; returns n.
    std::size_t process(const float* in, std::size_t n);
    bool present() const { return present_; }

    // The last measurement, at the decimated rate: the tone's amplitude (in
    // the audio's units) and its offset from the wanted frequency.
    double level() const;
    double offset_hz() const;

private:
    using Cd = std::complex<double>;
    static constexpr std::size_t kHistory = 64;  // > kFineLagS * kDecimatedHz

    struct Biquad {
        double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
        Cd s1{}, s2{};
        Cd step(Cd x);
    };

    void decimated(Cd z);
    void decide();

    // Mixing and averaging at the input rate.
    double step_;            // radians per input sample
    std::size_t factor_;     // inputs per decimated sample
    double phase_ = 0.0;     // of the mixer at the next decimated sample's start
    std::complex<float> rot_{1.0f, 0.0f};
    std::complex<float> rot_step_;
    std::complex<float> acc_{};
    std::size_t count_ = 0;

    // At the decimated rate.
    double rate_;
    std::array<Biquad, 2> lowpass_{};
    std::array<Cd, kHistory> history_{};
    std::size_t head_ = 0;
    std::size_t fine_lag_;
    std::size_t coarse_lag_;
    double smooth_;
    Cd fine_{};
    Cd coarse_{};
    double band_ = 0.0;  // power of the averaged, not yet low-passed, tone band
    std::size_t open_hold_;
    std::size_t inside_run_ = 0;  // decimated samples inside the open limits in a row
    bool present_ = false;
};

}  // namespace tidelark::blocks
