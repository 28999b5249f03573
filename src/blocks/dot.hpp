#pragma once
// The one inner product every FIR here reduces to: interleaved complex data
// against a tap array of the same layout, summed separately over the even
// (real) and odd (imaginary) positions. Real taps duplicated as (h, h) give a
// complex output; taps laid out as (hr, -hi) give the real part of a complex
// product. Vectorised for AVX2/FMA when the processor has it, else SSE2 (see cpu.hpp).

#include <cstddef>

namespace tidelark::blocks {

struct EvenOdd {
    float even = 0.0f;
    float odd = 0.0f;
};

// Multiple of which every tap array's length (in floats) must be.
inline constexpr std::size_t kDotAlign = 16;

// Rounds a length in floats up to a multiple of kDotAlign.
constexpr std::size_t dot_padded(std::size_t floats) {
    return (floats + kDotAlign - 1) / kDotAlign * kDotAlign;
}

// Sums x[i] * h[i] over i < n (n a multiple of kDotAlign) by parity of i.
EvenOdd dot_even_odd(const float* x, const float* h, std::size_t n);

// A run of FIR outputs: for k = first, first + stride, ... below end, the
// product of the window of n floats starting at x + 2k with h. With `pairs`
// each output is the (even, odd) pair, written as two floats; otherwise their
// sum, one float. Returns the number of outputs.
std::size_t fir_run(const float* x, const float* h, std::size_t n, std::size_t first, std::size_t end,
                    std::size_t stride, bool pairs, float* out);

}  // namespace tidelark::blocks
