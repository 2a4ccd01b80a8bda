/*
 * Reserves n samples and asks the kernel for 2 MiB huge pages under buffers of 8 MiB or more.
 */
#include "media/buffers.hpp"

#include <cstdint>

#include <sys/mman.h>

namespace media {

void reserve_samples(std::vector<float>& samples, std::size_t n) {
    samples.reserve(n);
    constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
    const std::size_t bytes = samples.capacity() * sizeof(float);
    if (bytes < 4 * huge_page) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(samples.data());
    // Only whole 2 MiB pages inside the buffer are advised: the start rounds up and the end rounds
    // down.
    const std::uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t last = (begin + bytes) & ~(huge_page - 1);
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace media
