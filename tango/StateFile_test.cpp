// Where each device keeps its setup, and how a damaged state file is read.
#include "StateFile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "FileIo.h"
#include "TestClient.h"

namespace ombrix::tango {
namespace {

using sim::testkit::ScratchDir;

// The index of a parameter by name; the name must be in the table.
int Index(const char* name) { return *model::FindParameter(name); }

// Binary mode, so the moved file compares byte for byte with what was written.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(StateFilePath, FollowsXdgAndNamesTheDevice) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* device;
    const char* path;
  };
  // The rows cover an absolute XDG base, then no XDG with upper case folded, then a relative XDG
  // ignored in favour of home. Next comes no base at all, giving "". After that, spaces, colons
  // and '*' are replaced. Last is a name of dots alone, where ".." becomes "_.." and then
  // "_...ini".
  const Case cases[] = {
      {"/var/state", "/home/u", "lab/ombrix/1", "/var/state/Ombrix/tango/lab_ombrix_1.ini"},
      {nullptr, "/home/u", "Lab/Ombrix/1", "/home/u/.local/state/Ombrix/tango/lab_ombrix_1.ini"},
      {"relative", "/home/u", "a/b/c", "/home/u/.local/state/Ombrix/tango/a_b_c.ini"},
      {nullptr, nullptr, "a/b/c", ""},
      {"/s", nullptr, "x y/b:1/c*", "/s/Ombrix/tango/x_y_b_1_c_.ini"},
      {"/s", nullptr, "..", "/s/Ombrix/tango/_...ini"},
  };
  for (const Case& c : cases) EXPECT_EQ(StateFilePath(c.xdg, c.home, c.device), c.path) << c.device;
}

TEST(LoadState, MissingFileGivesDefaults) {
  ScratchDir dir;
  const LoadedState loaded = LoadState(dir.path() + "/none.ini");
  EXPECT_EQ(loaded.setup, model::Setup());
  EXPECT_EQ(loaded.complaint, "");
}

TEST(LoadState, AValueOutsideItsLimitsSetsTheFileAside) {
  ScratchDir dir;
  const std::string path = dir.path() + "/state.ini";
  model::Setup saved;
  // delayB holds a valid value, yet the expected setup is all defaults: the file is set aside as a
  // whole, not just durationC replaced.
  saved[Index("delayB")] = 3.5;
  saved[Index("durationC")] = 20000000;  // above its limit
  model::SaveSetupFile(path, saved);

  const LoadedState loaded = LoadState(path);
  EXPECT_EQ(loaded.setup, model::Setup());
  EXPECT_NE(loaded.complaint.find("durationC: 20000000 us is above 10000000 us"), std::string::npos)
      << loaded.complaint;
  EXPECT_NE(loaded.complaint.find(path + ".bad"), std::string::npos) << loaded.complaint;
}

TEST(LoadState, AnUnusableFileIsKeptAsideWhole) {
  ScratchDir dir;
  const std::string path = dir.path() + "/state.ini";
  // Control bytes and a foreign section holding no instrument setting.
  const std::string junk = "\x01\x02 not a setup\n[Other]\nkey=1\n";
  settings::ReplaceFile(path, junk);

  const LoadedState loaded = LoadState(path);
  EXPECT_EQ(loaded.setup, model::Setup());
  EXPECT_NE(loaded.complaint.find("is not a setting"), std::string::npos) << loaded.complaint;
  EXPECT_NE(loaded.complaint.find(path + ".bad"), std::string::npos) << loaded.complaint;
  // The aside file keeps the bytes unchanged, and the original path is left free.
  EXPECT_EQ(ReadAll(path + ".bad"), junk);
  std::string text;
  EXPECT_FALSE(settings::ReadWholeFile(path, &text)) << "the next save starts a new file";
}

}  // namespace
}  // namespace ombrix::tango
