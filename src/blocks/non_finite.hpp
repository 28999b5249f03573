#pragma once
// The guard at the chain's entrance: every sample with a non-finite part
// becomes 0, so that a NaN or an infinity from the radio never reaches a
// filter's memory.

#include <complex>
#include <cstddef>

namespace tidelark::blocks {

// Zeroes the n samples of `z` that have a non-finite part, where they are, and
// returns how many there were.
std::size_t zero_non_finite(std::complex<float>* z, std::size_t n);
// The same on the way from `in` to `out` (which may be `in`), in one pass.
std::size_t copy_finite(const std::complex<float>* in, std::size_t n, std::complex<float>* out);

}  // namespace tidelark::blocks
