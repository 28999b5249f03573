/*
 * Smooths both parts independently, carrying y_ over between calls.
 */
#include "blocks/deemphasis.hpp"

namespace tidelark::blocks {

Deemphasis::Deemphasis(double tau_s, double rate_hz)
    : a_(static_cast<float>(1.0 - std::exp(-1.0 / (rate_hz * tau_s)))) {}

std::size_t Deemphasis::process_in_place(std::complex<float>* x, std::size_t n) {
    float re = y_.real();
    float im = y_.imag();
    const float a = a_;
    for (std::size_t i = 0; i < n; ++i) {
        re += a * (x[i].real() - re);
        im += a * (x[i].imag() - im);
        x[i] = {re, im};
    }
    y_ = {re, im};
    return n;
}

}  // namespace tidelark::blocks
