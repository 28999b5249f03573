#pragma once
// The envelope detector: out[i] = |z[i]|.

#include <complex>
#include <cstddef>

namespace tidelark::blocks {

class Envelope {
public:
    // Nothing to forget: each output depends on its own sample only.
    void reset() {}
    // Returns n.
    std::size_t process(const std::complex<float>* in, std::size_t n, float* out);
};

}  // namespace tidelark::blocks
