// Scratch arrays of one call of the nearest-centre search, carved out of one block of
// bytes: on the caller's stack while they are small, on the heap beyond.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "routing/aligned_allocator.hpp"

namespace skarvel::detail {

// Carves typed arrays, each cache-line aligned, out of one block of bytes: first
// measuring (null base), then for real.
class Carver {
 public:
  explicit Carver(std::byte* base) : base_(base) {}
  template <typename U>
  U* take(std::size_t count) {
    const std::size_t at = (used_ + kCacheLineBytes - 1) / kCacheLineBytes * kCacheLineBytes;
    used_ = at + count * sizeof(U);
    return base_ == nullptr ? nullptr : reinterpret_cast<U*>(base_ + at);
  }
  std::size_t used() const { return used_ + kCacheLineBytes; }  // room to align the base

 private:
  std::byte* base_;
  std::size_t used_ = 0;
};

// Runs `layout` (which takes its arrays from a Carver and returns them) twice: once to
// measure, then on cache-line aligned storage from `local` when it fits, else from
// `heap` (uninitialised: every array is written before use).
template <typename Layout>
auto carve_into(std::byte* local, std::size_t local_bytes, std::unique_ptr<std::byte[]>& heap,
                Layout layout) {
  Carver measure(nullptr);
  layout(measure);
  const std::size_t bytes = measure.used();
  std::byte* raw = local;
  if (bytes > local_bytes) {
    heap.reset(new std::byte[bytes]);
    raw = heap.get();
  }
  const auto address = reinterpret_cast<std::uintptr_t>(raw);
  Carver carve(raw + ((kCacheLineBytes - address % kCacheLineBytes) % kCacheLineBytes));
  return layout(carve);
}

}  // namespace skarvel::detail
