#include "formats/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "model/message.hpp"

namespace skarvel::formats {
namespace {

[[noreturn]] void fail(std::string_view pattern, const std::string& path) {
  throw std::runtime_error(format_message(pattern, path));
}

// Owns a descriptor; closing on scope exit only for failure paths, where the close
// result no longer matters.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports whether the kernel accepted it (NFS and some other file
  // systems report deferred write errors only here).
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;  // cannot happen for files; never spin on it
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// The file the caller means: a symbolic link is followed to the file it names, as
// opening the path for writing would do. A dangling link is replaced itself.
std::string resolve_target(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  return resolved ? std::string(resolved.get()) : path;
}

// A name in `dir` that no other writer uses: hidden, tied to the target's name for
// whoever finds one left by a crash, and made unique by process id and a counter
// (O_EXCL settles any remaining collision).
std::string temporary_name(const std::string& dir, const std::string& base) {
  static std::atomic<unsigned long> counter{0};
  const auto ticks =
      static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count()) &
      0xffffffUL;
  // Keep the whole name well below NAME_MAX even for a long target name.
  return dir + "/." + base.substr(0, 160) + ".tmp" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + "-" + std::to_string(ticks);
}

// Devices and pipes cannot be replaced by renaming (and must not be: renaming over
// /dev/null would remove the device); they get the bytes written in place.
void write_in_place(const std::string& target, const std::string& path, std::string_view bytes,
                    std::string_view open_failure, std::string_view write_failure) {
  Descriptor fd(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) fail(open_failure, path);
  if (!write_all(fd.get(), bytes) || !fd.close()) fail(write_failure, path);
}

}  // namespace

std::string read_whole_file(const std::string& path, std::string_view open_failure,
                            std::string_view read_failure) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) fail(open_failure, path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) fail(read_failure, path);
  // A directory opens fine on Linux but has no content to read.
  if (S_ISDIR(st.st_mode)) fail(open_failure, path);

  // One spare byte lets a regular file end with a zero-length read instead of a
  // resize; other kinds of file report no useful size and start with a small buffer.
  const bool sized = S_ISREG(st.st_mode) && st.st_size > 0;
  std::string content(sized ? static_cast<std::size_t>(st.st_size) + 1 : std::size_t{64} * 1024,
                      '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) content.resize(content.size() * 2);
    const ssize_t n = ::read(fd.get(), &content[used], content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(read_failure, path);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  content.resize(used);
  return content;
}

void replace_file(const std::string& path, std::string_view bytes, std::string_view open_failure,
                  std::string_view write_failure) {
  const std::string target = resolve_target(path);

  // Refuse what opening the path for writing would refuse, before creating anything.
  struct stat existing;
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists) {
    if (S_ISDIR(existing.st_mode)) fail(open_failure, path);
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) fail(open_failure, path);
    if (!S_ISREG(existing.st_mode)) {
      write_in_place(target, path, bytes, open_failure, write_failure);
      return;
    }
  }

  const auto slash = target.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // "name/" names a directory, which cannot become a file.
  if (base.empty()) fail(open_failure, path);

  std::string temp;
  int raw_fd = -1;
  for (int attempt = 0; attempt < 100 && raw_fd < 0; ++attempt) {
    temp = temporary_name(dir == "/" ? "" : dir, base);
    // 0666 lets the umask (and any default ACL of the folder) decide, exactly as for
    // a file created by opening the path directly.
    raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw_fd < 0 && errno != EEXIST) break;
  }
  if (raw_fd < 0) fail(open_failure, path);
  Descriptor fd(raw_fd);

  const auto discard = [&]() {
    if (fd.get() >= 0) fd.close();
    ::unlink(temp.c_str());
    fail(write_failure, path);
  };

  if (exists) {
    if (::fchmod(fd.get(), existing.st_mode & 07777) != 0) discard();
    struct stat created;
    if (::fstat(fd.get(), &created) == 0 &&
        (created.st_uid != existing.st_uid || created.st_gid != existing.st_gid)) {
      // Only privileged writers may hand a file to another owner; others keep theirs.
      if (::fchown(fd.get(), existing.st_uid, existing.st_gid) != 0) {
      }
    }
  }
  if (!write_all(fd.get(), bytes)) discard();
  if (::fsync(fd.get()) != 0) discard();
  if (!fd.close()) discard();
  if (::rename(temp.c_str(), target.c_str()) != 0) discard();

  // Make the rename itself durable. The new content is in place by now, so a failure
  // here has nothing left to undo and is not reported.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

}  // namespace skarvel::formats
