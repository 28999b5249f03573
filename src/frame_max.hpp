#pragma once
// The per-bin maximum of spectrum frames: how several frames become one
// without losing a short burst in any of them.

#include <cstddef>
#include <span>
#include <vector>

namespace tidelark {

// Per-bin maximum of the frames merged since it was last emptied.
struct FrameMaximum {
    std::vector<float> values;
    std::size_t frames = 0;
};

// Merges one frame: each bin keeps the larger value, and a number always
// replaces a value that is not one. The first frame after emptying (or one of
// another length) is taken as it is. Allocates only when the frames grow.
void merge_max(FrameMaximum& row, std::span<const float> frame);

}  // namespace tidelark
