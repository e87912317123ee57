/*
 * Exercises ReadWholeFile and ReplaceFile in scratch folders. It covers reads of missing, binary,
 * folder and oversized files, and replacements that keep mode and symbolic links. It checks that
 * failures leave the old file and no temporary file behind. It also covers the named-temporary
 * route taken when /proc is absent. Short writes are forced by lowering RLIMIT_FSIZE below the
 * size of kNew, as a full disk would.
 */
#include "model/text/FileIo.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>

#include "model/text/IniFile.h"
#include "testing/ScratchFolder.h"

namespace ombrix::model::text {
namespace {

using namespace std::string_literals;
using testing::ReadText;
using testing::ScratchFolder;
using testing::WriteText;

const std::string kOld = "[General]\r\nLeft=1\r\n\r\n";
// 3000 bytes against the 1000-byte limit, so the write is cut off partway.
const std::string kNew(3000, 'n');  // larger than the write limit below

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Masks with 07777 as ReplaceFile does, so setuid, setgid and sticky bits count too.
  return st.st_mode & 07777;
}

TEST(FileIoTest, ReadsWholeFilesAndTellsMissingOnes) {
  ScratchFolder dir;
  // The s literal keeps the embedded NULs, which a plain char pointer would cut at the first one.
  // The check therefore shows that reading is byte-exact.
  const std::string bytes = "\0\xFF[S]\r\nk=v\0"s;
  WriteText(dir / "f.ini", bytes);
  WriteText(dir / "plain", "x");

  std::string text = "untouched";
  EXPECT_FALSE(ReadWholeFile(dir / "missing.ini", &text));
  // "plain" is a file, so open fails with ENOTDIR, which counts as missing.
  EXPECT_FALSE(ReadWholeFile(dir / "plain/below.ini", &text));  // a file on the way
  EXPECT_EQ(text, "untouched");
  ASSERT_TRUE(ReadWholeFile(dir / "f.ini", &text));
  EXPECT_EQ(text, bytes);
  // A missing file gives an empty IniFile rather than an error.
  EXPECT_TRUE(IniFile::FromFile(dir / "missing.ini").Text().empty());
}

TEST(FileIoTest, RefusesWhatCannotBeReadWhole) {
  ScratchFolder dir;
  ASSERT_EQ(::mkdir((dir / "folder.ini").c_str(), 0755), 0);
  // Guards the premise that huge.ini does not exist yet, so the truncate below is what gives it
  // its size.
  ASSERT_EQ(::truncate((dir / "huge.ini").c_str(), 0), -1);  // does not exist yet
  WriteText(dir / "huge.ini", "");
  // Sparse, so it takes no disk space; the size check after fstat refuses it with EFBIG before any
  // read.
  ASSERT_EQ(::truncate((dir / "huge.ini").c_str(), static_cast<off_t>(kMaxFileSize) + 1), 0);  // sparse

  const struct {
    const char* name;
    const char* reason;
  } cases[] = {{"folder.ini", "Is a directory"}, {"huge.ini", "File too large"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    try {
      ReadWholeFile(dir / c.name, &text);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), "Cannot open file " + (dir / c.name) + ": " + c.reason);
    }
  }
}

TEST(FileIoTest, ReplacesFilesKeepingModeAndLinks) {
  ScratchFolder dir;
  // A new file, in folders that do not exist yet.
  ReplaceFile(dir / "a/b/new.ini", kNew);
  EXPECT_EQ(ReadText(dir / "a/b/new.ini"), kNew);
  // ReplaceFile sets the mode with fchmod, so 0644 holds whatever the umask is.
  EXPECT_EQ(ModeOf(dir / "a/b/new.ini"), 0644u);

  // An old file's mode survives.
  WriteText(dir / "private.ini", kOld);
  ASSERT_EQ(::chmod((dir / "private.ini").c_str(), 0600), 0);
  ReplaceFile(dir / "private.ini", kNew);
  EXPECT_EQ(ReadText(dir / "private.ini"), kNew);
  EXPECT_EQ(ModeOf(dir / "private.ini"), 0600u);

  // A link keeps pointing at its file, which takes the new text.
  WriteText(dir / "target.ini", kOld);
  ASSERT_EQ(::symlink("target.ini", (dir / "link.ini").c_str()), 0);
  // realpath resolves the link and the target is renamed over, so the link itself is never
  // replaced.
  ReplaceFile(dir / "link.ini", kNew);
  EXPECT_EQ(ReadText(dir / "target.ini"), kNew);
  char linked[64] = {};
  ASSERT_GT(::readlink((dir / "link.ini").c_str(), linked, sizeof linked - 1), 0);
  EXPECT_STREQ(linked, "target.ini");

  // Nothing temporary stays behind.
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"a", "private.ini", "target.ini", "link.ini"}));
  EXPECT_EQ(dir.Names(dir / "a/b"), std::set<std::string>{"new.ini"});
}

// Lowers the largest file this process may write, so that a write stops
// short as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // With SIGXFSZ ignored, writing past the limit returns EFBIG instead of killing the process.
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Restores both the limit and the handler, so later steps and tests write normally.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit saved_{};
  void (*oldHandler_)(int) = nullptr;
};

struct FailureCase {
  const char* name;
  // Prepares the folder and returns the path to save to.
  std::function<std::string(const ScratchFolder&)> prepare;
  std::string message;  // "%p" stands for the path
  bool limitSize = false;
};

TEST(FileIoTest, AFailedReplaceLeavesTheOldFileWhole) {
  const FailureCase cases[] = {
      {"read-only file",
       [](const ScratchFolder& dir) {
         WriteText(dir / "s.ini", kOld);
         ::chmod((dir / "s.ini").c_str(), 0444);
         return dir / "s.ini";
       },
       "Cannot create file %p: Permission denied"},
      {"read-only folder",
       [](const ScratchFolder& dir) {
         ::mkdir((dir / "ro").c_str(), 0755);
         WriteText(dir / "ro/s.ini", kOld);
         ::chmod((dir / "ro").c_str(), 0555);
         return dir / "ro/s.ini";
       },
       "Cannot create file %p: Permission denied"},
      {"new file in a read-only folder",
       [](const ScratchFolder& dir) {
         ::mkdir((dir / "ro").c_str(), 0555);
         return dir / "ro/s.ini";
       },
       "Cannot create file %p: Permission denied"},
      {"folder is a file",
       [](const ScratchFolder& dir) {
         WriteText(dir / "plain", kOld);
         return dir / "plain/s.ini";
       },
       "Cannot create file %p: Not a directory"},
      {"target is a folder",
       [](const ScratchFolder& dir) {
         ::mkdir((dir / "s.ini").c_str(), 0755);
         return dir / "s.ini";
       },
       "Cannot create file %p: Is a directory"},
      {"write stops short",
       [](const ScratchFolder& dir) {
         WriteText(dir / "s.ini", kOld);
         return dir / "s.ini";
       },
       "Stream write error: File too large", true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder dir;
    const std::string path = c.prepare(dir);
    const std::string folder = path.substr(0, path.find_last_of('/'));
    const std::string oldText = ReadText(path);
    const std::set<std::string> before = dir.Names();
    std::string message = c.message;
    if (message.find("%p") != std::string::npos) message.replace(message.find("%p"), 2, path);
    try {
      // Declared inside the try block, so unwinding lifts the limit before the checks below read
      // files.
      std::optional<FileSizeLimit> limit;
      if (c.limitSize) limit.emplace(1000);
      ReplaceFile(path, kNew);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), message);
    }
    EXPECT_EQ(ReadText(path), oldText);
    EXPECT_EQ(dir.Names(), before);
    ::chmod(folder.c_str(), 0755);  // to list it also when it was read-only
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // At most the saved file itself may remain. The check is skipped when the "folder" is a
      // plain file.
      EXPECT_LE(dir.Names(folder).size(), 1u) << "a temporary file was left in " << folder;
    }
  }
}

// Without /proc an unnamed file cannot be given a name: saves then use a
// named temporary file, with the same results. A child process unmounts /proc
// in a mount namespace of its own and saves there; exit codes say what failed.
TEST(FileIoTest, SavesWithoutProc) {
  ScratchFolder dir;
  const std::string path = dir / "s.ini";
  WriteText(path, kOld);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // 77 is an exit code that the parent treats as a reason to skip rather than a failure.
  enum Outcome { kDone = 0, kWrongFailure = 1, kLeftAFile = 2, kSaveFailed = 3, kNoNamespace = 77 };

  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    // Making mounts private keeps the unmount from spreading outside the child. The access check
    // confirms that /proc is really gone.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::umount2("/proc", MNT_DETACH) != 0 || ::access("/proc/self", F_OK) == 0) {
      ::_exit(kNoNamespace);
    }
    try {
      // Without /proc, OpenUnnamed returns -1 and mkostemp supplies a named temporary file. A
      // cut-off write must still fail with EFBIG and remove that file.
      FileSizeLimit limit(1000);
      ReplaceFile(path, kNew);
      ::_exit(kWrongFailure);
    } catch (const std::runtime_error& e) {
      if (e.what() != "Stream write error: "s + std::strerror(EFBIG)) ::_exit(kWrongFailure);
    }
    if (ReadText(path) != kOld || dir.Names() != std::set<std::string>{"s.ini"}) ::_exit(kLeftAFile);
    try {
      // The same save without the limit must then succeed through the named route.
      ReplaceFile(path, kNew);
    } catch (...) {
      ::_exit(kSaveFailed);
    }
    ::_exit(kDone);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the saving child was killed by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "cannot unmount /proc in a mount namespace";
  EXPECT_EQ(WEXITSTATUS(status), kDone);
  EXPECT_EQ(ReadText(path), kNew);
  // The mode survives the mkostemp route because ReplaceFile applies it explicitly with fchmod.
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(dir.Names(), std::set<std::string>{"s.ini"});
}

}  // namespace
}  // namespace ombrix::model::text
