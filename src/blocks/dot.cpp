/*
 * Computes inner products by parity of index, singly or as a run of sliding windows. One templated
 * loop serves both vector widths, and the public functions choose the width on first use. A run is
 * dispatched once as a whole, so its inner products are inlined rather than called through a
 * pointer.
 */
#include "blocks/dot.hpp"

#include <cstring>

#include "blocks/cpu.hpp"

namespace tidelark::blocks {

namespace {

// Vector types stay inside these functions: only pointers and scalars cross a
// call, so no vector calling convention is ever involved.
#pragma GCC diagnostic ignored "-Wpsabi"

typedef float V4 __attribute__((vector_size(16)));
typedef float V8 __attribute__((vector_size(32)));

// Needs n to be a multiple of 2 * Lanes, or the last loads pass the end; kDotAlign is 16, which
// fits both widths. memcpy lets x and h have any alignment.
template <class V>
[[gnu::always_inline]] inline EvenOdd dot_lanes(const float* x, const float* h, std::size_t n) {
    constexpr std::size_t Lanes = sizeof(V) / sizeof(float);
    V acc0{};
    V acc1{};
    for (std::size_t i = 0; i < n; i += 2 * Lanes) {
        V a0, b0, a1, b1;
        std::memcpy(&a0, x + i, sizeof a0);
        std::memcpy(&b0, h + i, sizeof b0);
        std::memcpy(&a1, x + i + Lanes, sizeof a1);
        std::memcpy(&b1, h + i + Lanes, sizeof b1);
        acc0 += a0 * b0;
        acc1 += a1 * b1;
    }
    acc0 += acc1;
    EvenOdd out;
    // Lanes is even, so even lanes have held only even positions throughout.
    for (std::size_t l = 0; l < Lanes; l += 2) {
        out.even += acc0[l];
        out.odd += acc0[l + 1];
    }
    return out;
}

// k counts complex samples, hence x + 2 * k. With first 1, end 6 and stride 2 it visits 1, 3 and 5
// and returns 3. The stride must not be 0, or the loop never ends.
template <class V>
[[gnu::always_inline]] inline std::size_t run_lanes(const float* x, const float* h, std::size_t n, std::size_t first,
                                                   std::size_t end, std::size_t stride, bool pairs, float* out) {
    std::size_t count = 0;
    for (std::size_t k = first; k < end; k += stride) {
        const EvenOdd y = dot_lanes<V>(x + 2 * k, h, n);
        if (pairs) {
            out[2 * count] = y.even;
            out[2 * count + 1] = y.odd;
        } else {
            out[count] = y.even + y.odd;
        }
        ++count;
    }
    return count;
}

EvenOdd dot_sse(const float* x, const float* h, std::size_t n) { return dot_lanes<V4>(x, h, n); }

// The target attribute applies to the inlined loop too, so call this only where AVX2 and FMA
// exist.
[[gnu::target("avx2,fma")]] EvenOdd dot_avx2(const float* x, const float* h, std::size_t n) {
    return dot_lanes<V8>(x, h, n);
}

std::size_t run_sse(const float* x, const float* h, std::size_t n, std::size_t first, std::size_t end,
                    std::size_t stride, bool pairs, float* out) {
    return run_lanes<V4>(x, h, n, first, end, stride, pairs, out);
}

[[gnu::target("avx2,fma")]] std::size_t run_avx2(const float* x, const float* h, std::size_t n, std::size_t first,
                                                 std::size_t end, std::size_t stride, bool pairs, float* out) {
    return run_lanes<V8>(x, h, n, first, end, stride, pairs, out);
}

}  // namespace

EvenOdd dot_even_odd(const float* x, const float* h, std::size_t n) {
    static const auto dot = pick_kernel(dot_sse, dot_avx2);
    return dot(x, h, n);
}

std::size_t fir_run(const float* x, const float* h, std::size_t n, std::size_t first, std::size_t end,
                    std::size_t stride, bool pairs, float* out) {
    static const auto run = pick_kernel(run_sse, run_avx2);
    return run(x, h, n, first, end, stride, pairs, out);
}

}  // namespace tidelark::blocks
