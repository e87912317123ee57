#include "model/text/FileIo.h"

#include "model/text/IniFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace ombrix::model::text {
namespace {

std::string Reason(int error) { return std::strerror(error); }

[[noreturn]] void Fail(const std::string& what, int error) {
  throw std::runtime_error(error != 0 ? what + ": " + Reason(error) : what);
}

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes the present descriptor (if any) and takes `fd` instead.
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the result (a late write error shows up here).
  int Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p; true when the folder exists afterwards. errno tells why not.
bool MakeFolders(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  if (errno != ENOENT) return false;
  const std::string parent = FolderOf(folder);
  if (parent != folder && !MakeFolders(parent)) return false;
  return ::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST;
}

// A symbolic link is replaced by writing its target, so the link stays.
std::string ResolveLink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

// Writes all of `text`; a write that stops short fails with the system's
// reason when there is one.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("Stream write error", errno);
    if (n == 0) Fail("Stream write error", 0);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Six letters or digits, different on every call and in every process.
std::string RandomSuffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // No entropy to be had: the clock and the process id still make clashes
    // rare, and a clash only costs another try.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    static std::atomic<unsigned> calls{0};
    unsigned long long mix =
        static_cast<unsigned long long>(now.tv_nsec) ^ (static_cast<unsigned long long>(now.tv_sec) << 20) ^
        (static_cast<unsigned long long>(::getpid()) << 40) ^ (++calls * 0x9E3779B97F4A7C15ull);
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(mix);
      mix = mix * 6364136223846793005ull + 1442695040888963407ull;
      b ^= static_cast<unsigned char>(mix >> 56);
    }
  }
  std::string suffix;
  for (unsigned char b : bytes) suffix += kChars[b % (sizeof kChars - 1)];
  return suffix;
}

// Opens an unnamed file in `folder`, to be given a name only once it is
// complete, so that a process killed while writing leaves nothing behind.
// -1 when the file system has no unnamed files or /proc, through which the
// name is given, is not mounted: the caller then uses a named temporary
// file. Other errors throw with `cannotCreate`.
int OpenUnnamed(const std::string& folder, mode_t mode, const std::string& cannotCreate) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) {
    // EISDIR: a kernel that does not know the flag; EOPNOTSUPP, EINVAL: a
    // file system that does not offer it.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return -1;
    Fail(cannotCreate, errno);
  }
  struct stat st {};
  if (::lstat(("/proc/self/fd/" + std::to_string(fd)).c_str(), &st) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Gives the unnamed file `fd` the name "<path>.XXXXXX" and returns it. The
// link never replaces anything, so a name that is taken gets another try.
std::string NameUnnamed(int fd, const std::string& path, const std::string& cannotCreate) {
  const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0;; ++attempt) {
    std::string tempName = path + "." + RandomSuffix();
    if (::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, tempName.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return tempName;
    if (errno != EEXIST || attempt == 100) Fail(cannotCreate, errno);
  }
}

}  // namespace

bool IsWritable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0 && ::access(path.c_str(), W_OK) == 0;
}

bool ReadWholeFile(const std::string& path, std::string* text) {
  const std::string what = "Cannot open file " + path;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    Fail(what, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) Fail(what, errno);
  if (S_ISDIR(st.st_mode)) Fail(what, EISDIR);
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxFileSize) Fail(what, EFBIG);

  // The size is a hint only: read to the end, and stop past the limit for
  // files that do not know their size.
  std::string data;
  data.resize(S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : 64 * 1024);
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      if (data.size() > kMaxFileSize) Fail(what, EFBIG);
      data.resize(data.size() * 2);
    }
    const ssize_t n = ::read(fd.get(), &data[used], data.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(what, errno);
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > kMaxFileSize) Fail(what, EFBIG);
  data.resize(used);
  *text = std::move(data);
  return true;
}

void ReplaceFile(const std::string& givenPath, std::string_view text) {
  const std::string path = ResolveLink(givenPath);
  const std::string cannotCreate = "Cannot create file " + givenPath;
  const std::string folder = FolderOf(path);

  // The old file decides the new one's mode and owner; a read-only mark is
  // respected, also by root, whom the system would let through.
  mode_t mode = 0644;
  bool haveOld = false;
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode)) Fail(cannotCreate, EISDIR);
    if (!IsWritable(path)) Fail(cannotCreate, EACCES);
    mode = old.st_mode & 07777;
    haveOld = true;
  } else if (errno != ENOENT) {
    Fail(cannotCreate, errno);
  }
  if (!MakeFolders(folder)) Fail(cannotCreate, errno);
  if (!IsWritable(folder)) Fail(cannotCreate, EACCES);

  // The file is written unnamed where the system allows it and named only
  // when complete; otherwise under its temporary name from the start.
  Fd fd(OpenUnnamed(folder, mode, cannotCreate));
  const bool unnamed = fd.get() >= 0;
  std::string tempName;  // the temporary file's name once it has one
  if (!unnamed) {
    std::string pattern = path + ".XXXXXX";
    fd.Reset(::mkostemp(pattern.data(), O_CLOEXEC));
    if (fd.get() < 0) Fail(cannotCreate, errno);
    tempName = pattern;
  }

  try {
    // Keep the owner when we may (root saving a user's file); not being
    // allowed to is no reason to fail.
    if (haveOld) static_cast<void>(::fchown(fd.get(), old.st_uid, old.st_gid) == 0);
    if (::fchmod(fd.get(), mode) != 0) Fail(cannotCreate, errno);
    WriteAll(fd.get(), text);
    if (::fsync(fd.get()) != 0) Fail("Stream write error", errno);
    // The unnamed file gets its name only now: a process killed before this
    // leaves nothing, one killed between here and the rename leaves it.
    if (unnamed) tempName = NameUnnamed(fd.get(), path, cannotCreate);
    if (fd.Close() != 0) Fail("Stream write error", errno);
    if (::rename(tempName.c_str(), path.c_str()) != 0) Fail("Cannot replace file " + givenPath, errno);
  } catch (...) {
    if (!tempName.empty()) ::unlink(tempName.c_str());
    throw;
  }

  // The new name is in place; syncing the folder makes it survive a power
  // cut. A file system without that step answers EINVAL, which is fine.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) Fail("Cannot sync folder " + folder, errno);
  if (::fsync(dir.get()) != 0 && errno != EINVAL) Fail("Cannot sync folder " + folder, errno);
}

IniFile IniFile::FromFile(const std::string& path) {
  std::string text;
  if (!ReadWholeFile(path, &text)) return IniFile();
  return Parse(text);
}

void IniFile::UpdateFile(const std::string& path) const { ReplaceFile(path, Text()); }

}  // namespace ombrix::model::text
