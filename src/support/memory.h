// Room for large buffers: a string that will hold tens of megabytes (a notebook read whole,
// its pushed form) is reserved at once, and the kernel is asked to back it with huge pages.
// Touching fresh memory a 4 KiB page at a time costs one page fault per page, which on a
// virtual machine is most of the time spent reading or building such a buffer.
#pragma once

#include <cstddef>
#include <string>

namespace support::memory {

// Buffers of at least this many bytes are worth the advice.
inline constexpr std::size_t LARGE_BUFFER = std::size_t{4} << 20;

// Reserves room for `size` bytes in `buffer` (its content is kept); a large reservation is
// advised to the kernel as one to back with huge pages. The advice is a hint only: a kernel
// without transparent huge pages ignores it, and so does this function's caller.
void reserve_large(std::string& buffer, std::size_t size);

}  // namespace support::memory
