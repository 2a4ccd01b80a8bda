// Large sample buffers (an hour at 8 kHz is 115 MB): reserved with transparent huge pages asked
// for, so that filling them does not take one page fault per 4 KiB. Sizes are samples.
#pragma once

#include <cstddef>
#include <vector>

namespace media {

// Reserves room for n samples; for large buffers also asks the kernel for huge pages (advice
// only: nothing changes where the system does not give them).
void reserve_samples(std::vector<float>& samples, std::size_t n);

}  // namespace media
