/*
 * Writes the magnitude of each complex sample, so (3, 4) gives 5, with one inlined loop built for
 * two instruction sets.
 */
#include "blocks/envelope.hpp"

#include <cmath>

#include "blocks/cpu.hpp"

namespace tidelark::blocks {

namespace {

[[gnu::always_inline]] inline void magnitudes(const float* z, std::size_t n, float* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::sqrt(z[2 * i] * z[2 * i] + z[2 * i + 1] * z[2 * i + 1]);
}

void magnitudes_base(const float* z, std::size_t n, float* out) { magnitudes(z, n, out); }

[[gnu::target("avx2,fma")]] void magnitudes_avx2(const float* z, std::size_t n, float* out) { magnitudes(z, n, out); }

}  // namespace

std::size_t Envelope::process(const std::complex<float>* in, std::size_t n, float* out) {
    static const auto run = pick_kernel(magnitudes_base, magnitudes_avx2);
    // The standard lets an array of std::complex<float> be read as alternating real and imaginary
    // floats.
    run(reinterpret_cast<const float*>(in), n, out);
    return n;
}

}  // namespace tidelark::blocks
