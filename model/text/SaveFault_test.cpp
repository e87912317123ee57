// The settings save under faults: a process killed in the middle of saving,
// and a disk that is full.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/text/FileIo.h"
#include "model/text/IniFile.h"
#include "testing/ScratchFolder.h"

namespace ombrix::model::text {
namespace {

using testing::ReadText;
using testing::ScratchFolder;
using Clock = std::chrono::steady_clock;

// A settings object of about `sections` KiB whose every value carries
// `generation`, so that two generations differ all through the file.
IniFile MakeSettings(int sections, int generation) {
  IniFile ini;
  for (int s = 0; s < sections; ++s) {
    const std::string section = "Section" + std::to_string(s);
    for (int k = 0; k < 32; ++k) {
      ini.WriteString(section, "Key" + std::to_string(k),
                      "generation " + std::to_string(generation) + " value " + std::to_string(s * 100 + k));
    }
  }
  return ini;
}

// Temporary files a save left beside the settings file `name` in `where`
// (default: the folder itself): they are named after it.
std::vector<std::string> Leftovers(const ScratchFolder& folder, const std::string& name,
                                   const std::string& where = {}) {
  std::vector<std::string> left;
  for (const std::string& entry : folder.Names(where)) {
    if (entry != name && entry.rfind(name, 0) == 0) left.push_back(entry);
  }
  return left;
}

// Whether saves into `folder` can write their file unnamed: the file system
// offers unnamed files and /proc, through which they get their name, is there.
bool SavesUnnamed(const std::string& folder) {
  const int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  const bool named = lstat(("/proc/self/fd/" + std::to_string(fd)).c_str(), &st) == 0;
  close(fd);
  return named;
}

void SleepFor(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

TEST(SaveFault, KilledSavesLeaveTheOldOrTheNewFileWhole) {
  ScratchFolder folder;
  const std::string path = folder / "Ombrix.ini";
  const IniFile oldSettings = MakeSettings(160, 1);  // about 160 KiB
  const IniFile newSettings = MakeSettings(170, 2);  // a little longer
  const std::string oldText = oldSettings.Text();
  const std::string newText = newSettings.Text();
  ASSERT_NE(oldText.size(), newText.size());
  const bool unnamed = SavesUnnamed(folder.path());

  // How long one save takes here, so that the kill moments spread over a
  // few saves whatever the disk.
  const auto start = Clock::now();
  constexpr int kTimed = 5;
  for (int i = 0; i < kTimed; ++i) oldSettings.UpdateFile(path);
  const auto perSave = (Clock::now() - start) / kTimed;

  constexpr int kTrials = 200;
  std::mt19937 random(20261217);
  std::uniform_int_distribution<Clock::rep> moment(0, (perSave * 3).count());
  int keptOld = 0, gotNew = 0, broken = 0, leftovers = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    oldSettings.UpdateFile(path);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
      // Saves the new settings, then the old ones, for ever: at any moment
      // the file must be one of the two.
      close(ready[0]);
      (void)!write(ready[1], "x", 1);
      for (;;) {
        try {
          newSettings.UpdateFile(path);
          oldSettings.UpdateFile(path);
        } catch (...) {
          _exit(2);
        }
      }
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    SleepFor(Clock::duration(moment(random)));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the saving child stopped by itself";

    const std::string text = ReadText(path);
    if (text == oldText) {
      ++keptOld;
    } else if (text == newText) {
      ++gotNew;
    } else {
      ++broken;
      ADD_FAILURE() << "trial " << trial << ": a file of " << text.size() << " bytes, neither old nor new";
    }
    // The file is written unnamed and named only right before the rename,
    // so only a kill in that short stretch leaves the temporary file, and
    // then as a whole copy of one of the two. Remove it so that each trial
    // starts alike.
    for (const std::string& entry : Leftovers(folder, "Ombrix.ini")) {
      ++leftovers;
      const std::string left = ReadText(folder / entry);
      if (left != oldText && left != newText) {
        ADD_FAILURE() << "trial " << trial << ": temporary file " << entry << " of " << left.size()
                      << " bytes, neither old nor new: it was named before it was complete";
      }
      std::remove((folder / entry).c_str());
    }
  }
  EXPECT_EQ(broken, 0);
  std::printf(
      "[ figures  ] %d kills (one save %lld us, %zu/%zu bytes): old file %d, new file %d, broken %d, "
      "temporary files left %d\n",
      kTrials, static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(perSave).count()),
      oldText.size(), newText.size(), keptOld, gotNew, broken, leftovers);
  // A kill between naming the file and the rename can still leave it (a few
  // in 200 here); a file named from the start was left by about one kill in
  // three. A tenth tells the two apart with room for a loaded machine.
  if (unnamed) {
    EXPECT_LE(leftovers, kTrials / 10)
        << "temporary files were left by " << leftovers << " of " << kTrials << " kills";
  } else {
    std::printf(
        "[ figures  ] %s has no unnamed files (or no /proc): the count of files left is not checked\n",
        folder.path().c_str());
  }
}

// A tiny file system of its own, unmounted whatever happens.
class TinyDisk {
 public:
  explicit TinyDisk(const std::string& where) : where_(where) {
    if (mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") == 0) {
      mounted_ = true;
    } else {
      error_ = errno;
    }
  }
  ~TinyDisk() {
    if (mounted_) umount2(where_.c_str(), MNT_DETACH);
  }
  TinyDisk(const TinyDisk&) = delete;
  TinyDisk& operator=(const TinyDisk&) = delete;

  bool mounted() const { return mounted_; }
  int error() const { return error_; }

 private:
  std::string where_;
  bool mounted_ = false;
  int error_ = 0;
};

TEST(SaveFault, AFullDiskLeavesTheOldFileWholeAndSaysWhy) {
  ScratchFolder folder;
  const std::string mountPoint = folder / "disk";
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
  TinyDisk disk(mountPoint);
  if (!disk.mounted()) {
    GTEST_SKIP() << "cannot mount a 64 KiB tmpfs at " << mountPoint << " (" << std::strerror(disk.error())
                 << "): the full-disk case needs the right to mount";
  }

  const std::string path = mountPoint + "/Ombrix.ini";
  const IniFile oldSettings = MakeSettings(2, 1);  // about 2 KiB
  const std::string oldText = oldSettings.Text();
  oldSettings.UpdateFile(path);
  ASSERT_EQ(ReadText(path), oldText);

  // Fill every block that is left.
  const std::string filler = mountPoint + "/filler";
  {
    std::FILE* out = std::fopen(filler.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), out) == block.size() && std::fflush(out) == 0) {
    }
    std::fclose(out);
  }

  const IniFile newSettings = MakeSettings(12, 2);  // about 12 KiB: no room for it
  std::string message;
  try {
    newSettings.UpdateFile(path);
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  EXPECT_EQ(message, std::string("Stream write error: ") + std::strerror(ENOSPC));
  EXPECT_EQ(ReadText(path), oldText) << "the old file was touched";
  EXPECT_EQ(Leftovers(folder, "Ombrix.ini", mountPoint), std::vector<std::string>{});

  // With room again the same save goes through.
  ASSERT_EQ(std::remove(filler.c_str()), 0);
  newSettings.UpdateFile(path);
  EXPECT_EQ(ReadText(path), newSettings.Text());
  std::printf("[ figures  ] full disk: \"%s\"; old file of %zu bytes kept whole\n", message.c_str(),
              oldText.size());
}

}  // namespace
}  // namespace ombrix::model::text
