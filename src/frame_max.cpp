#include "frame_max.hpp"

#include <cstring>

namespace tidelark {

void merge_max(FrameMaximum& row, std::span<const float> frame) {
    if (row.frames == 0 || row.values.size() != frame.size()) {
        row.values.assign(frame.begin(), frame.end());
        row.frames = 1;
        return;
    }
    float* kept = row.values.data();
    const float* incoming = frame.data();
    const std::size_t n = frame.size();
    std::size_t i = 0;
    // Four bins at a time (every x86-64 has the 128-bit registers); the
    // compiler does not vectorise the plain loop at -O2.
    using Floats = float __attribute__((vector_size(16)));
    for (; i + 4 <= n; i += 4) {
        Floats k, v;
        std::memcpy(&k, kept + i, sizeof k);
        std::memcpy(&v, incoming + i, sizeof v);
        const Floats merged = ((v > k) | (k != k)) ? v : k;
        std::memcpy(kept + i, &merged, sizeof merged);
    }
    for (; i < n; ++i) {
        const float k = kept[i];
        const float v = incoming[i];
        kept[i] = (v > k || k != k) ? v : k;
    }
    ++row.frames;
}

}  // namespace tidelark
