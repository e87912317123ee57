// The XDG folders and the data folder, as every front finds them.
#include "model/Folders.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ombrix::model {
namespace {

// A null value unsets the variable and any other replaces it, so each case starts from a known
// environment.
void Put(const char* name, const char* value) { value ? ::setenv(name, value, 1) : ::unsetenv(name); }

TEST(Folders, UserFoldersFollowXdgThenHome) {
  struct Case {
    XdgKind kind;
    const char* xdg;
    const char* home;
    const char* folder;
  } cases[] = {
      {XdgKind::kConfig, "/c", "/h", "/c/Ombrix"},
      {XdgKind::kConfig, nullptr, "/h", "/h/.config/Ombrix"},
      {XdgKind::kConfig, "relative", "/h", "/h/.config/Ombrix"},
      {XdgKind::kState, "/s", "/h", "/s/Ombrix"},
      {XdgKind::kState, "", "/h", "/h/.local/state/Ombrix"},
      {XdgKind::kState, nullptr, "relative", ""},
      {XdgKind::kState, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    // Only the variable for the case's kind is set; UserFolder reads no other, so a value left by
    // an earlier case does no harm.
    Put(c.kind == XdgKind::kConfig ? "XDG_CONFIG_HOME" : "XDG_STATE_HOME", c.xdg);
    Put("HOME", c.home);
    EXPECT_EQ(UserFolder(c.kind), c.folder)
        << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

TEST(Folders, TheDataFolderIsTheBuildsUnlessTheEnvironmentNamesOne) {
  Put("OMBRIX_DATA_DIR", nullptr);
  const std::string built = DataDir();
  // Holds only when the built-in folder ends in /ombrix: the match must start seven characters
  // from the end.
  EXPECT_EQ(built.rfind("/ombrix"), built.size() - 7) << built;
  Put("OMBRIX_DATA_DIR", "/opt/ombrix-data");
  EXPECT_EQ(DataDir(), "/opt/ombrix-data");
  Put("OMBRIX_DATA_DIR", "");
  EXPECT_EQ(DataDir(), built) << "an empty value names nothing";
  // Unsets the variable again so that later tests see the build's folder.
  Put("OMBRIX_DATA_DIR", nullptr);
}

}  // namespace
}  // namespace ombrix::model
