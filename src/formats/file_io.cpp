#include "formats/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "formats/huge_pages.hpp"
#include "formats/platform_io.hpp"
#include "model/message.hpp"

namespace skarvel::formats {
namespace {

[[noreturn]] void fail(std::string_view pattern, const std::string& path) {
  throw std::runtime_error(format_message(pattern, path));
}

// Python's open() refuses such a path with the same words.
void refuse_embedded_nul(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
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

// Writes all of `bytes` from the descriptor's current offset; `written` counts what
// went out before a failure.
bool write_all(int fd, std::string_view bytes, std::size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;  // EAGAIN included: a device that would block is a failed write
    }
    if (n == 0) return false;  // cannot happen for files; never spin on it
    written += static_cast<std::size_t>(n);
  }
  return true;
}

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The name the file has, or will get, when `path` is opened for writing: a symbolic
// link (or a chain of them) is followed to the name it points to, whether or not
// anything exists there yet. Only the last component needs following; the kernel
// resolves links among the folders itself. Linux gives up after 40 links (ELOOP),
// and so does this.
std::string final_name(const std::string& path, std::string_view open_failure) {
  std::string name = path;
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return name;
    std::vector<char> link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1);
    const ssize_t n = ::readlink(name.c_str(), link.data(), link.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= link.size()) fail(open_failure, path);
    std::string to(link.data(), static_cast<std::size_t>(n));
    if (to.front() == '/') {
      name = std::move(to);
    } else {
      name = folder_of(name);
      name += '/';
      name += to;
    }
  }
  fail(open_failure, path);
}

// The clock's low 24 bits go into a temporary name: enough to tell apart processes that
// share a PID (separate PID namespaces, PID reuse), and at most eight decimal digits.
constexpr unsigned long kTickMask = 0xffffffUL;
// Temporary names tried before giving up: each one already differs by PID, counter and
// clock, so a clash with a name still in use is rare; a hundred clashes in a row mean
// something else (another writer flooding the folder) and fail as an open failure.
constexpr int kCreateAttempts = 100;

// A name in `dir` that no other writer uses: hidden, tied to the target's name for
// whoever finds one left by a crash, and made unique by process id and a counter
// (O_EXCL settles any remaining collision).
std::string temporary_name(const std::string& dir, const std::string& base) {
  static std::atomic<unsigned long> counter{0};
  const auto ticks =
      static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count()) &
      kTickMask;
  // Keep the whole name well below NAME_MAX even for a long target name.
  return dir + "/." + base.substr(0, 160) + ".tmp" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + "-" + std::to_string(ticks);
}

// Rewrites the regular file open on `fd` in place. Used only when its folder refuses
// the temporary file that an atomic replace needs, while the file itself is writable:
// refusing would leave the caller unable to update a file that any plain open() could.
// A crash or I/O error part-way can then leave a mix of old and new bytes, but a full
// disk, quota or file-size limit must not cost the old content: the new size is
// reserved first, so those failures surface before the first byte changes (and the
// file gets its old size back if the reservation grew it). Only then is the content
// written over from offset 0 and cut to its new length. Where the system offers no way
// to reserve the space (platform_io.hpp), the rewrite fails before writing anything.
void rewrite_in_place(Descriptor& fd, off_t old_size, std::string_view bytes,
                      const std::string& path, std::string_view write_failure) {
  const auto new_size = static_cast<off_t>(bytes.size());
  const auto undo_growth = [&]() {
    struct stat now;
    if (::fstat(fd.get(), &now) == 0 && now.st_size != old_size) {
      if (::ftruncate(fd.get(), old_size) != 0) {
        // Nothing more can be done; the old bytes themselves are still intact.
      }
    }
  };
  if (new_size > 0 && !platform::reserve_file_space(fd.get(), new_size)) {
    undo_growth();
    fail(write_failure, path);
  }
  std::size_t written = 0;
  if (!write_all(fd.get(), bytes, written)) {
    if (written == 0) undo_growth();
    fail(write_failure, path);
  }
  if (::ftruncate(fd.get(), new_size) != 0 || !platform::flush_to_disk(fd.get()) || !fd.close()) {
    fail(write_failure, path);
  }
}

}  // namespace

FileBytes read_whole_file(const std::string& path, std::string_view open_failure,
                          std::string_view read_failure) {
  refuse_embedded_nul(path);
  // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer; the kind of
  // file is then taken from the descriptor, so nothing can swap the file in between.
  Descriptor fd(::open(path.c_str(), platform::kOpenReadNoWait));
  if (fd.get() < 0) fail(open_failure, path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) fail(read_failure, path);
  if (!S_ISREG(st.st_mode)) fail(open_failure, path);

  // One buffer of the file's size, left uninitialised: the read fills it, and a
  // checkpoint of hundreds of megabytes is not written twice over (zeros, then data).
  const auto size = static_cast<std::size_t>(st.st_size);
  std::unique_ptr<char[]> data(new char[size]);
  prefer_huge_pages(data.get(), size);
  std::size_t used = 0;
  while (used < size) {
    const ssize_t n = ::read(fd.get(), data.get() + used, size - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(read_failure, path);
    }
    if (n == 0) break;  // the file shrank meanwhile: what is there is its content
    used += static_cast<std::size_t>(n);
  }
  return FileBytes(std::move(data), used);
}

void replace_file(const std::string& path, std::string_view bytes, std::string_view open_failure,
                  std::string_view write_failure) {
  refuse_embedded_nul(path);

  // Open what the path names now, following links, without creating or truncating
  // anything, and without waiting for a FIFO's reader (one without a reader, and any
  // socket, fail here with ENXIO). Every failure except "nothing there" (ENOENT, which
  // a dangling link also gives) is what opening the path for writing would refuse:
  // a link loop, a directory, a file we may not write, a missing folder on the way.
  Descriptor existing(::open(path.c_str(), platform::kOpenWriteNoWait));
  struct stat st{};
  if (existing.get() < 0) {
    if (errno != ENOENT) fail(open_failure, path);
  } else {
    if (::fstat(existing.get(), &st) != 0) fail(open_failure, path);
    // A FIFO that has a reader right now is no place for a checkpoint either.
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) fail(open_failure, path);
    if (!S_ISREG(st.st_mode)) {
      // Devices cannot be replaced by renaming, and must not be: renaming over
      // /dev/null would remove the device. They get the bytes in place; O_NONBLOCK
      // stays, so one that cannot take them now fails instead of hanging.
      std::size_t written = 0;
      if (!write_all(existing.get(), bytes, written) || !existing.close()) {
        fail(write_failure, path);
      }
      return;
    }
  }

  const std::string target = final_name(path, open_failure);
  const std::string dir = folder_of(target);
  const auto slash = target.rfind('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // "name/" names a directory, which cannot become a file.
  if (base.empty()) fail(open_failure, path);

  std::string temp;
  int raw_fd = -1;
  int create_error = 0;
  for (int attempt = 0; attempt < kCreateAttempts && raw_fd < 0; ++attempt) {
    temp = temporary_name(dir == "/" ? "" : dir, base);
    // 0666 lets the umask (and any default ACL of the folder) decide, exactly as for
    // a file created by opening the path directly.
    raw_fd = ::open(temp.c_str(), platform::kOpenCreateNew, 0666);
    create_error = errno;
    if (raw_fd < 0 && create_error != EEXIST) break;
  }
  if (raw_fd < 0) {
    if (existing.get() >= 0 && (create_error == EACCES || create_error == EPERM)) {
      rewrite_in_place(existing, st.st_size, bytes, path, write_failure);
      return;
    }
    fail(open_failure, path);
  }
  Descriptor fd(raw_fd);

  const auto discard = [&]() {
    if (fd.get() >= 0) fd.close();
    ::unlink(temp.c_str());
    fail(write_failure, path);
  };

  if (existing.get() >= 0) {
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) discard();
    struct stat created;
    if (::fstat(fd.get(), &created) == 0 &&
        (created.st_uid != st.st_uid || created.st_gid != st.st_gid)) {
      // Only privileged writers may hand a file to another owner; others keep theirs.
      if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
      }
    }
  }
  std::size_t written = 0;
  if (!write_all(fd.get(), bytes, written)) discard();
  if (!platform::flush_to_disk(fd.get())) discard();
  if (!fd.close()) discard();
  if (::rename(temp.c_str(), target.c_str()) != 0) discard();

  // Make the rename itself durable. The new content is in place by now, so a failure
  // here has nothing left to undo and is not reported.
  const int dir_fd = ::open(dir.c_str(), platform::kOpenFolder);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

}  // namespace skarvel::formats
