// Reading and writing checkpoint files in both formats: messages naming the path,
// and writes that fail part-way leaving the previous file exactly as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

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

INSTANTIATE_TEST_SUITE_P(Formats, Files, ::testing::Values(kJson, kMsgpack),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace skarvel
