// The operating-system calls of the file layer that are not the same everywhere, each
// with the form it takes off Linux. Built and tested on Linux (x86-64 and aarch64);
// the other forms are written for macOS and the BSDs but not exercised by any build
// here, so this is the one place to look when porting.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace skarvel::formats::platform {

// The open() flags of the file layer (POSIX.1-2008). Every open closes on exec and never
// makes a terminal the controlling one. O_NONBLOCK keeps an open from waiting for a
// FIFO's peer: for reading it opens at once, for writing it fails with ENXIO while
// nothing reads; reads and writes of a regular file are unaffected, and a device opened
// with it fails instead of blocking.
inline constexpr int kOpenReadNoWait = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
inline constexpr int kOpenWriteNoWait = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
// A new file that must not exist yet.
inline constexpr int kOpenCreateNew = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
// A folder, opened only to flush its entries.
inline constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Reserves disk space for the first `size` bytes of the open file, growing it if
// needed, so that a full disk or quota fails here rather than during a later write.
// False when the space could not be reserved, or (off Linux and FreeBSD) cannot be
// reserved this way at all: the caller must then not start a write that could be left
// half done.
inline bool reserve_file_space(int fd, off_t size) noexcept {
#if defined(__linux__) || defined(__FreeBSD__)
  return ::posix_fallocate(fd, 0, size) == 0;
#else
  (void)fd;
  (void)size;
  return false;
#endif
}

// Flushes the open file's data and metadata to the storage device.
inline bool flush_to_disk(int fd) noexcept {
#if defined(__APPLE__)
  // There fsync() stops at the drive's write cache; F_FULLFSYNC goes through it (and
  // is refused by some file systems, which then get the plain fsync).
  if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
#endif
  return ::fsync(fd) == 0;
}

// Asks the kernel to back the whole pages of [data, data + size) with transparent huge
// pages (Linux's MADV_HUGEPAGE). Advice only, and a no-op elsewhere: nothing that is
// read or written changes with it. Page-aligned to the system's own page size, which is
// not 4 KiB everywhere (aarch64 kernels may use 16 or 64 KiB pages).
inline void advise_huge_pages(void* data, std::size_t size) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  static const std::uintptr_t page = [] {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::uintptr_t>(p) : std::uintptr_t{4096};
  }();
  // Offsets from `data` rather than integers turned back into pointers.
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t skip = ((begin + page - 1) & ~(page - 1)) - begin;
  const std::uintptr_t end = ((begin + size) & ~(page - 1)) - begin;
  if (end > skip) ::madvise(static_cast<char*>(data) + skip, end - skip, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace skarvel::formats::platform
