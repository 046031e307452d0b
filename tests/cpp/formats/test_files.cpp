// Reading and writing checkpoint files in both formats: messages naming the path,
// and writes that fail part-way leaving the previous file exactly as it was.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "samples.hpp"

namespace skarvel {
namespace {

using namespace skarvel::testing;
namespace fs = std::filesystem;

// One format's four file-facing operations and the texts it fails with.
struct Format {
  const char* name;
  std::function<SkarvelCheckpoint(const std::string&)> read;
  std::function<void(const SkarvelCheckpoint&, const std::string&)> write;
  std::function<std::string(const SkarvelCheckpoint&)> serialise;
  const char* open_failure;
  const char* write_open_failure;
  const char* write_failure;
  const char* empty_file;  // start of the message for an empty file
};

const Format kJson{"json",
                   [](const std::string& p) { return SkarvelCheckpoint::from_json_file(p); },
                   [](const SkarvelCheckpoint& c, const std::string& p) { c.to_json_file(p); },
                   [](const SkarvelCheckpoint& c) { return c.to_json_string(); },
                   "Failed to open checkpoint file: ",
                   "Failed to open checkpoint file for writing: ",
                   "Failed to write checkpoint file: ",
                   "[json.exception.parse_error.101] parse error at line 1, column 1: attempting "
                   "to parse an empty input; check that your input string or stream contains the "
                   "expected JSON"};

const Format kMsgpack{
    "msgpack",
    [](const std::string& p) { return SkarvelCheckpoint::from_msgpack_file(p); },
    [](const SkarvelCheckpoint& c, const std::string& p) { c.to_msgpack_file(p); },
    [](const SkarvelCheckpoint& c) { return c.to_msgpack_bytes(); },
    "Failed to open msgpack file: ",
    "Failed to open msgpack file for writing: ",
    "Failed to write msgpack file: ",
    "insufficient bytes"};

void PrintTo(const Format& f, std::ostream* os) { *os << f.name; }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void put(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

class Files : public ::testing::TestWithParam<Format> {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "skarvel-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (fs::path(dir_) / name).string(); }

  // Every entry of the folder, hidden ones included: a leftover temporary file
  // would show up here.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }

  const Format& format() const { return GetParam(); }

  std::string dir_;
};

TEST_P(Files, WriteThenReadRestoresTheCheckpoint) {
  const SkarvelCheckpoint cp = rich_checkpoint(true, true);
  const std::string target = path("cp");
  format().write(cp, target);
  EXPECT_EQ(slurp(target), format().serialise(cp));
  expect_same(format().read(target), cp);

  // Replacing an existing, longer file leaves exactly the new content.
  format().write(minimal_checkpoint(), target);
  EXPECT_EQ(slurp(target), format().serialise(minimal_checkpoint()));
  EXPECT_EQ(entries(), std::set<std::string>{"cp"});
}

TEST_P(Files, ReadFailuresNameThePath) {
  ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
  put(path("empty"), "");
  const struct {
    std::string path;
    Kind kind;
    std::string message;
  } cases[] = {
      {path("missing"), Kind::kRuntime, format().open_failure + path("missing")},
      {path("folder"), Kind::kRuntime, format().open_failure + path("folder")},
      {path("missing/cp"), Kind::kRuntime, format().open_failure + path("missing/cp")},
      {path("empty"), format().name == std::string("json") ? Kind::kLibrary : Kind::kRuntime,
       format().empty_file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(failure_of([&] { format().read(c.path); }, c.kind), c.message);
  }
}

TEST_P(Files, OpenFailuresOnWritingNameThePath) {
  ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
  put(path("plain"), "x");
  for (const std::string& target :
       {path("missing/cp"), path("plain/cp"), path("folder"), path("folder/"), std::string()}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(failure_of([&] { format().write(minimal_checkpoint(), target); }, Kind::kRuntime),
              format().write_open_failure + target);
  }
  EXPECT_EQ(slurp(path("plain")), "x");
  EXPECT_EQ(entries(), (std::set<std::string>{"folder", "plain"}));
  EXPECT_TRUE(fs::is_empty(path("folder")));
}

// A file-size limit makes write() fail part-way, as a full disk does, and works for
// root too (unlike a read-only folder). SIGXFSZ would end the process, so it is
// ignored while the limit is lowered, and both are restored afterwards.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_limit_);
    saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_limit_;
    lowered.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_limit_);
    ::signal(SIGXFSZ, saved_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_limit_{};
  sighandler_t saved_handler_;
  bool ok_ = false;
};

TEST_P(Files, FailedWriteLeavesExistingFileUntouched) {
  const std::string target = path("cp");
  const std::string old_content = "previous checkpoint";
  put(target, old_content);
  {
    FileSizeLimit limit(64);  // smaller than either format's output, larger than the old file
    ASSERT_TRUE(limit.ok());
    EXPECT_EQ(
        failure_of([&] { format().write(rich_checkpoint(false, true), target); }, Kind::kRuntime),
        format().write_failure + target);
  }
  EXPECT_EQ(slurp(target), old_content);
  EXPECT_EQ(entries(), std::set<std::string>{"cp"});
}

TEST_P(Files, FailedSerialisationLeavesExistingFileUntouched) {
  const std::string target = path("cp");
  put(target, "previous checkpoint");
  SkarvelCheckpoint cp = minimal_checkpoint();
  std::get<Matrix<float>>(cp.cluster_centers).rows = 5;  // inconsistent: refused by the writer
  EXPECT_THROW(format().write(cp, target), std::invalid_argument);
  EXPECT_EQ(slurp(target), "previous checkpoint");
  EXPECT_EQ(entries(), std::set<std::string>{"cp"});
}

mode_t mode_of(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST_P(Files, PermissionsOfExistingFileKeptNewFileFollowsUmask) {
  const mode_t saved_umask = ::umask(027);
  format().write(minimal_checkpoint(), path("new"));
  put(path("existing"), "x");
  ::chmod(path("existing").c_str(), 0604);
  format().write(minimal_checkpoint(), path("existing"));
  ::umask(saved_umask);
  EXPECT_EQ(mode_of(path("new")), 0640u);
  EXPECT_EQ(mode_of(path("existing")), 0604u);
}

TEST_P(Files, WritingThroughSymlinkReplacesItsTarget) {
  put(path("real"), "x");
  fs::create_symlink("real", path("link"));
  format().write(minimal_checkpoint(), path("link"));
  EXPECT_TRUE(fs::is_symlink(path("link")));
  EXPECT_EQ(slurp(path("real")), format().serialise(minimal_checkpoint()));
  EXPECT_EQ(entries(), (std::set<std::string>{"link", "real"}));
}

TEST_P(Files, DeviceIsWrittenInPlaceNotReplaced) {
  // A null device node of our own, so that a wrong rename could only harm the test folder.
  if (::mknod(path("null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot create a device node here";
  }
  format().write(minimal_checkpoint(), path("null"));
  EXPECT_TRUE(fs::is_character_file(path("null")));
  EXPECT_EQ(entries(), std::set<std::string>{"null"});
}

// What a call did, as text comparable across a process boundary: "ok", or the kind
// and text of what it threw.
std::string outcome(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument: ") + e.what();
  } catch (const std::runtime_error& e) {
    return std::string("runtime_error: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "ok";
}

// Runs `body` in a child process and returns the text it reports, or how the child
// ended without reporting. SIGALRM ends a child still running after 30 seconds, so a
// call that blocks fails its test instead of hanging the suite.
std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(30);
    const std::string report = body();
    std::size_t done = 0;
    while (done < report.size()) {
      const ssize_t n = ::write(fds[1], report.data() + done, report.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
  return report;
}

TEST_P(Files, PathWithNulIsRefusedBeforeTouchingTheFileSystem) {
  put(path("good"), format().serialise(minimal_checkpoint()));
  const std::string nul(1, '\0');
  for (const std::string& p : {path("victim") + nul + ".json", path("good") + nul + "/../../x",
                               path("good") + nul, nul, path("") + nul + "good"}) {
    SCOPED_TRACE(p.size());
    EXPECT_EQ(outcome([&] { format().read(p); }), "invalid_argument: embedded null byte");
    EXPECT_EQ(outcome([&] { format().write(rich_checkpoint(true, true), p); }),
              "invalid_argument: embedded null byte");
  }
  EXPECT_EQ(entries(), std::set<std::string>{"good"});
  EXPECT_EQ(slurp(path("good")), format().serialise(minimal_checkpoint()));
}

// FIFOs, sockets and devices, decided on what the open returned: readers take
// regular files only, writers refuse FIFOs and sockets and write a device in place.
// Each call runs in a child under the 30-second guard: a FIFO that blocks would
// otherwise hang the suite.
TEST_P(Files, SpecialFilesNeitherBlockNorAreReplaced) {
  const std::string open_failure = std::string("runtime_error: ") + format().open_failure;
  const std::string write_open_failure =
      std::string("runtime_error: ") + format().write_open_failure;

  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0666), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path("socket").size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path("socket").c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(sock, 1), 0);
  // A null device node of our own, so that a wrong rename could only harm the test folder.
  const bool device = ::mknod(path("null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
  put(path("real"), format().serialise(minimal_checkpoint()));
  fs::create_symlink("real", path("link_to_real"));
  fs::create_symlink("fifo", path("link_to_fifo"));

  const struct {
    const char* name;
    bool write;
    bool peer;  // the child holds the FIFO open at both ends first
    std::string expected;
  } cases[] = {
      {"fifo", false, false, open_failure + path("fifo")},
      {"fifo", false, true, open_failure + path("fifo")},
      {"fifo", true, false, write_open_failure + path("fifo")},
      {"fifo", true, true, write_open_failure + path("fifo")},
      {"link_to_fifo", false, true, open_failure + path("link_to_fifo")},
      {"link_to_fifo", true, true, write_open_failure + path("link_to_fifo")},
      {"socket", false, false, open_failure + path("socket")},
      {"socket", true, false, write_open_failure + path("socket")},
      {"null", false, false, open_failure + path("null")},
      {"null", true, false, "ok"},
      {"link_to_real", false, false, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.write ? " write" : " read") + (c.peer ? " peer" : ""));
    if (std::string(c.name) == "null" && !device) continue;  // no mknod without privileges
    const std::string target = path(c.name);
    EXPECT_EQ(in_child([&] {
                if (c.peer && ::open(path("fifo").c_str(), O_RDWR) < 0) return std::string("peer");
                if (c.write) return outcome([&] { format().write(minimal_checkpoint(), target); });
                return outcome([&] { format().read(target); });
              }),
              c.expected);
  }
  ::close(sock);
  EXPECT_TRUE(fs::is_fifo(path("fifo")));
  EXPECT_TRUE(fs::is_socket(path("socket")));
  if (device) {
    EXPECT_TRUE(fs::is_character_file(path("null")));
  }
  EXPECT_TRUE(fs::is_symlink(path("link_to_fifo")));
  std::set<std::string> expected_entries{"fifo", "socket", "real", "link_to_real", "link_to_fifo"};
  if (device) expected_entries.insert("null");
  EXPECT_EQ(entries(), expected_entries);
}

// Writing through links does what opening the path for writing does: a loop fails
// and stays, a dangling link gets its target created in the existing folder and
// stays a link; a link into a missing folder fails.
TEST_P(Files, LinkLoopsAndDanglingLinks) {
  const std::string write_open_failure = format().write_open_failure;
  const std::string expected_content = format().serialise(minimal_checkpoint());
  const struct {
    const char* label;
    std::vector<std::pair<std::string, std::string>> links;  // name -> what it points to
    std::string written;                                     // path written
    std::string created;  // file expected to appear, or "" for the open failure
  } cases[] = {
      {"self_loop", {{"loop", "loop"}}, "loop", ""},
      {"two_link_loop", {{"a", "b"}, {"b", "a"}}, "a", ""},
      {"dangling", {{"link", "real"}}, "link", "real"},
      {"dangling_chain", {{"link", "link2"}, {"link2", "real"}}, "link", "real"},
      {"dangling_absolute", {{"link", path("real")}}, "link", "real"},
      {"dangling_into_folder", {{"link", "sub/real"}}, "link", "sub/real"},
      {"dangling_into_missing_folder", {{"link", "missing/real"}}, "link", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_);
    ASSERT_TRUE(fs::create_directories(path("sub")));
    for (const auto& [name, to] : c.links) fs::create_symlink(to, path(name));
    const std::string outcome_text =
        outcome([&] { format().write(minimal_checkpoint(), path(c.written)); });
    for (const auto& [name, to] : c.links) {
      EXPECT_TRUE(fs::is_symlink(path(name))) << name;
      EXPECT_EQ(fs::read_symlink(path(name)).string(), to);
    }
    if (c.created.empty()) {
      EXPECT_EQ(outcome_text, "runtime_error: " + write_open_failure + path(c.written));
      EXPECT_EQ(entries().size(), c.links.size() + 1);  // the links and "sub", nothing else
      EXPECT_TRUE(fs::is_empty(path("sub")));
    } else {
      EXPECT_EQ(outcome_text, "ok");
      EXPECT_EQ(slurp(path(c.created)), expected_content);
      EXPECT_EQ(outcome([&] { format().read(path(c.written)); }), "ok");
    }
  }
}

// A writable file in a folder the caller may not write to: no temporary file can be
// made there, so the file is rewritten in place. Run in a child that drops root
// privileges (which would ignore the folder's mode) under the 30-second guard.
TEST_P(Files, WritableFileInUnwritableFolderIsRewrittenInPlace) {
  const std::string longer(5000, 'x');
  const std::string shorter = "previous checkpoint";
  const std::string new_content = format().serialise(minimal_checkpoint());
  const struct {
    const char* label;
    const char* name;  // path written; "cp" exists with `old_content` and `mode`
    std::string old_content;
    mode_t mode;
    rlim_t size_limit;  // RLIM_INFINITY, or a file-size limit that makes the write fail
    std::string expected;
  } cases[] = {
      {"longer_old_content", "cp", longer, 0666, RLIM_INFINITY, "ok"},
      {"shorter_old_content", "cp", shorter, 0622, RLIM_INFINITY, "ok"},
      // The limit refuses the reservation, as a full disk would, before any byte changes.
      {"no_room", "cp", shorter, 0666, 100,
       std::string("runtime_error: ") + format().write_failure + path("cp")},
      {"read_only_file", "cp", shorter, 0444, RLIM_INFINITY,
       std::string("runtime_error: ") + format().write_open_failure + path("cp")},
      {"new_file", "new", shorter, 0666, RLIM_INFINITY,
       std::string("runtime_error: ") + format().write_open_failure + path("new")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    put(path("cp"), c.old_content);
    ASSERT_EQ(::chmod(path("cp").c_str(), c.mode), 0);
    struct stat before;
    ASSERT_EQ(::stat(path("cp").c_str(), &before), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
    const std::string report = in_child([&] {
      if (::geteuid() == 0 &&
          (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        return std::string("cannot drop privileges");
      }
      if (c.size_limit != RLIM_INFINITY) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{c.size_limit, c.size_limit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("cannot limit size");
      }
      return outcome([&] { format().write(minimal_checkpoint(), path(c.name)); });
    });
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    EXPECT_EQ(report, c.expected);
    struct stat after;
    ASSERT_EQ(::stat(path("cp").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(slurp(path("cp")), c.expected == "ok" ? new_content : c.old_content);
    EXPECT_EQ(entries(), std::set<std::string>{"cp"});
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, Files, ::testing::Values(kJson, kMsgpack),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace skarvel
