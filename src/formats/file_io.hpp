// Whole-file reading and crash-safe file replacement, shared by the JSON and
// MessagePack formats so that both treat paths, failures and partial writes alike.
//
// Every message argument is a pattern whose one "{}" receives the path as given.
#pragma once

#include <string>
#include <string_view>

namespace skarvel::formats {

// Returns the whole content of the file at `path`.
//
// Throws std::runtime_error with `open_failure` when the path cannot be opened or
// names a directory, and with `read_failure` when reading the opened file fails.
// Reads to end of file rather than trusting a size taken beforehand, so a file that
// changes size meanwhile (or a pipe, or a /proc entry reporting size 0) is read as
// it actually is.
std::string read_whole_file(const std::string& path, std::string_view open_failure,
                            std::string_view read_failure);

// Replaces the file at `path` with exactly `bytes`, so that readers see either the
// old content or the new one, never a mix or a truncated file.
//
// The bytes go to a new file in the target's folder which is written, flushed to
// disk and closed (every step checked) and then renamed over the target. A symbolic
// link at `path` is followed, so the file it points to is replaced and the link
// stays. An existing target's permission bits (and, where allowed, owner) carry
// over; a new file gets the process's usual creation mode (0666 less the umask).
//
// Throws std::runtime_error with `open_failure` when the file cannot be created at
// all (missing or unwritable folder, target is a directory or not writable), and
// with `write_failure` when anything fails afterwards (full disk, file size limit,
// I/O error). In both cases the temporary file is removed and an existing file at
// `path` is left exactly as it was.
void replace_file(const std::string& path, std::string_view bytes, std::string_view open_failure,
                  std::string_view write_failure);

}  // namespace skarvel::formats
