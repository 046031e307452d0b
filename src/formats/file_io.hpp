// Whole-file reading and crash-safe file replacement, shared by the JSON and
// MessagePack formats so that both treat paths, failures and partial writes alike.
//
// Every message argument is a pattern whose one "{}" receives the path as given.
// Both functions refuse a path holding a NUL byte with std::invalid_argument
// "embedded null byte" before touching the file system: the system calls take C
// strings, so the path would silently be cut short and name another file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace skarvel::formats {

// The content of a file, in one buffer that was never filled with anything else.
class FileBytes {
 public:
  FileBytes(std::unique_ptr<char[]> data, std::size_t size) : data_(std::move(data)), size_(size) {}
  std::string_view view() const { return std::string_view(data_.get(), size_); }
  operator std::string_view() const { return view(); }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_;
};

// Returns the whole content of the regular file at `path` (a symbolic link to one is
// followed), read by its size into one buffer.
//
// What the path names is decided on the opened descriptor, and the open never waits:
// a FIFO, socket, device or directory fails with `open_failure` like a path that
// cannot be opened, since none of them has a size to read by (a FIFO without a
// writer would block, /dev/zero never ends). A regular file that reports size 0 (as
// /proc files do) reads as empty. Throws std::runtime_error with `read_failure` when
// reading the opened file fails; a file that shrinks meanwhile is read as it is.
FileBytes read_whole_file(const std::string& path, std::string_view open_failure,
                          std::string_view read_failure);

// Replaces the file at `path` with exactly `bytes`, so that readers see either the
// old content or the new one, never a mix or a truncated file.
//
// The path is first opened for writing without creating, truncating or waiting, and
// what it names is decided on that descriptor: a FIFO or socket is refused with
// `open_failure`; a device (such as /dev/null) is written in place, without blocking;
// a regular file, or a name where nothing exists yet, is replaced. A symbolic link is
// followed, a dangling one included (its target is created and the link stays); a
// link loop fails with `open_failure` and stays as it is.
//
// Replacing: the bytes go to a new file in the target's folder which is written,
// flushed to disk and closed (every step checked) and then renamed over the target.
// An existing target's permission bits (and, where allowed, owner) carry over; a new
// file gets the process's usual creation mode (0666 less the umask). When the folder
// does not let the caller create that file but the target exists and is writable,
// the target is rewritten in place with its new size reserved first (see the source
// for the guarantees that keeps).
//
// Throws std::runtime_error with `open_failure` when the file cannot be written at
// all (missing or unwritable folder, target is a directory, not writable, a FIFO or
// socket, a link loop), and with `write_failure` when anything fails afterwards (full
// disk, file size limit, I/O error). In both cases no temporary file is left behind
// and an existing file at `path` is left exactly as it was, except when an in-place
// rewrite fails after its first byte was written.
void replace_file(const std::string& path, std::string_view bytes, std::string_view open_failure,
                  std::string_view write_failure);

}  // namespace skarvel::formats
