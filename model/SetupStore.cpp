/*
 * Keeps named setups as "<name>.ini" files in one folder. Every path comes from PathOf, which
 * throws CheckSetupName's text for a bad name before any file is touched. Save, Contains, Recall
 * and Delete all build their path through PathOf. Names lists the folder and keeps only files a
 * valid name could have produced.
 */
#include "model/SetupStore.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "model/Folders.h"

namespace ombrix::model {
namespace {

constexpr std::size_t kMaxNameLength = 64;
constexpr std::string_view kExtension = ".ini";

bool NameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

void RequireName(std::string_view name) {
  const std::string why = CheckSetupName(name);
  if (!why.empty()) throw std::runtime_error(why);
}

}  // namespace

std::string CheckSetupName(std::string_view name) {
  const std::string shown = "Setup name \"" + std::string(name) + "\"";
  if (name.empty()) return "A setup name must not be empty";
  // The quoted name is cut to 80 characters before "...", so a very long name still gives a
  // bounded message. The length is checked before the characters.
  if (name.size() > kMaxNameLength) return shown.substr(0, 80) + "... is longer than 64 characters";
  if (name.front() == '.') return shown + " must not start with '.'";
  if (!std::all_of(name.begin(), name.end(), NameCharacter)) {
    return shown + " may hold only letters, digits, '-', '_' and '.'";
  }
  return {};
}

SetupStore::SetupStore(std::string folder) : folder_(std::move(folder)) {}

std::string SetupStore::DefaultFolder() {
  const std::string folder = UserFolder(XdgKind::kConfig);
  // When UserFolder returns an empty string, the result falls back to the relative path
  // "Ombrix/setups".
  return (folder.empty() ? std::string("Ombrix") : folder) + "/setups";
}

SetupStore SetupStore::Default() { return SetupStore(DefaultFolder()); }

std::string SetupStore::PathOf(std::string_view name) const {
  RequireName(name);
  return folder_ + "/" + std::string(name) + std::string(kExtension);
}

void SetupStore::Save(std::string_view name, const Setup& setup) const { SaveSetupFile(PathOf(name), setup); }

bool SetupStore::Contains(std::string_view name) const { return ::access(PathOf(name).c_str(), F_OK) == 0; }

Setup SetupStore::Recall(std::string_view name) const {
  // Checked first, so a missing file reports "No setup named" rather than the loader's open error.
  if (!Contains(name)) throw std::runtime_error("No setup named " + std::string(name));
  return LoadSetupFile(PathOf(name));
}

std::vector<std::string> SetupStore::Names() const {
  std::vector<std::string> names;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder_.c_str()), &::closedir);
  if (!dir) {
    if (errno == ENOENT) return names;
    throw std::runtime_error("Cannot read folder " + folder_ + ": " + std::strerror(errno));
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view file = entry->d_name;
    // A name must be longer than the extension, so ".", ".." and a bare ".ini" are skipped.
    // Anything after ".ini", such as a save's temporary suffix, also excludes the file.
    if (file.size() <= kExtension.size() || file.substr(file.size() - kExtension.size()) != kExtension)
      continue;
    const std::string_view name = file.substr(0, file.size() - kExtension.size());
    // Files a name could not have made (temporary files of a save among
    // them) are not setups.
    if (CheckSetupName(name).empty()) names.emplace_back(name);
  }
  // std::sort uses plain byte order, so uppercase names sort before lowercase ones.
  std::sort(names.begin(), names.end());
  return names;
}

void SetupStore::Delete(std::string_view name) const {
  const std::string path = PathOf(name);
  if (::unlink(path.c_str()) == 0) return;
  // errno is read right after unlink: ENOENT reports the missing setup, and any other failure
  // gives the system's reason.
  if (errno == ENOENT) throw std::runtime_error("No setup named " + std::string(name));
  throw std::runtime_error("Cannot delete " + path + ": " + std::strerror(errno));
}

}  // namespace ombrix::model
