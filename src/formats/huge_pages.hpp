// Transparent huge pages for the large buffers a reader fills right after allocating them.
#pragma once

#include <cstddef>

#include "formats/platform_io.hpp"

namespace skarvel::formats {

// Asks the kernel to back [data, data + size) with transparent huge pages where the
// system leaves that to each program (the usual "madvise" setting), as NumPy does for
// its large arrays: filling 64 MB then takes 32 page faults instead of 16,384, which
// costs more than the copy itself. Only for buffers of 32 MiB or more, which glibc's
// allocator always maps afresh; smaller ones may come from its heap, where the advice
// measured slower. Best effort: the content and every result stay the same whether or
// not the kernel follows it.
inline void prefer_huge_pages(void* data, std::size_t size) noexcept {
  constexpr std::size_t kMinimum = std::size_t{32} << 20;
  if (size >= kMinimum) platform::advise_huge_pages(data, size);
}

}  // namespace skarvel::formats
