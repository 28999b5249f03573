#pragma once
// Removes the DC offset and the IQ gain and phase imbalance of a cheap
// quadrature front end, blindly, from the signal itself.
//
// DC: a slow mean m of the input is subtracted, xc = x - m; m follows the input
// through a one-pole average with a time constant of kDcSeconds.
//
// Imbalance: a front end with unequal I and Q gains and a quadrature error
// delivers r = a*s + b*conj(s), where the wanted s is proper (E[s^2] = 0): the
// conj(s) term is the mirror image of every signal. The output
// y = xc + w*conj(xc) is proper when w solves
//     conj(C)*w^2 + 2*P*w + C = 0,   C = E[xc^2], P = E[|xc|^2],
// whose root nearest zero is w = -C / (P + sqrt(P^2 - |C|^2)). C and P are
// averaged over kBalanceSeconds and w is solved from them, which needs no step
// size and cannot go unstable: a balanced input has C near 0, so w stays near 0.
// Both averages start as plain means of all samples so far and become one-pole
// averages once a time constant's worth has come in.
//
// The per-sample work is a subtraction, a 2x2 real matrix and five running
// sums; m and w are updated once per chunk of kChunk samples from those sums,
// so the correction of a chunk uses what the chunks before it measured.

#include <complex>
#include <cstddef>

namespace tidelark::blocks {

class IqCorrector {
public:
    using Sample = std::complex<float>;
    // Long enough that no signal's own mean or impropriety over a few hundred
    // milliseconds counts as the front end's; short enough to follow a retune.
    static constexpr double kDcSeconds = 0.05;
    static constexpr double kBalanceSeconds = 0.25;
    // The slow mean carries a small ripple of a strong tone near 0 Hz, and
    // holding it for a chunk adds an image of that ripple at the tone's
    // frequency less the chunk rate: at 256 samples that image stays 70 dB
    // under the tone, and the per-chunk update still costs little.
    static constexpr std::size_t kChunk = 256;

    IqCorrector() = default;
    explicit IqCorrector(double rate_hz);
    // Forgets the offset and the imbalance measured so far (after a retune:
    // both are then measured afresh within milliseconds).
    void reset();
    // False once a non-finite sample has reached the running averages.
    bool finite() const;
    // Corrects the n samples where they are; returns n.
    std::size_t process_in_place(Sample* x, std::size_t n);

    // What has been measured: the DC offset removed, and the weight w of the
    // conjugate added to cancel the mirror image.
    std::complex<double> offset() const { return mean_; }
    std::complex<double> image_weight() const { return weight_; }

private:
    struct ChunkSums {
        double re = 0.0, im = 0.0;            // sum of xc
        double rr = 0.0, ii = 0.0, ri = 0.0;  // sums of xc_re^2, xc_im^2, xc_re*xc_im
    };
    ChunkSums correct_chunk(Sample* x, std::size_t n) const;
    void learn(const ChunkSums& sums, std::size_t n);
    double step(std::size_t n, double whole_chunk, double tau_seconds) const;
    void solve_weight();

    double samples_per_second_ = 1.0;
    double dc_step_ = 0.0;       // pole_step of a whole chunk, for the DC mean
    double balance_step_ = 0.0;  // and for the moments
    std::complex<double> mean_{};
    std::complex<double> improper_{};  // running E[xc^2]
    double power_ = 0.0;               // running E[|xc|^2]
    std::complex<double> weight_{};
    double seen_ = 0.0;  // samples since the start or the last reset
};

}  // namespace tidelark::blocks
