// Room for large buffers, backed by huge pages where the kernel has them.
#include "support/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace support::memory {

void reserve_large(std::string& buffer, std::size_t size) {
    buffer.reserve(size);
    if (buffer.capacity() < LARGE_BUFFER)
        return;
    // Only the whole huge pages inside the buffer's room can be given the advice: the room
    // comes from the allocator, aligned to a small page at best.
    constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t last = (begin + buffer.capacity()) & ~(huge_page - 1);
    if (last > first)
        (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace support::memory
