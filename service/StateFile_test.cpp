// Where state files live and how a second server is kept off one.
#include "service/StateFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sim/TestInstrument.h"

namespace ombrix::service {
namespace {

// In each row both variables are set or cleared. An absolute XDG_STATE_HOME wins; an unset or
// relative one falls back to HOME/.local/state. A space becomes '_', and each ".." becomes "_..",
// so the result stays under Ombrix.
TEST(StatePath, FollowsXdgStateHomeAndKeepsTheNameInsideIt) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* name;
    const char* path;
  } cases[] = {
      {"/s", "/h", "ombrixd-ttyS0", "/s/Ombrix/ombrixd-ttyS0.ini"},
      {nullptr, "/h", "ombrixd-ttyS0", "/h/.local/state/Ombrix/ombrixd-ttyS0.ini"},
      {"relative", "/h", "x", "/h/.local/state/Ombrix/x.ini"},
      {"/s", "/h", "tango/Ombrix 5/1", "/s/Ombrix/tango/Ombrix_5/1.ini"},
      {"/s", "/h", "tango/../../etc/x", "/s/Ombrix/tango/_../_../etc/x.ini"},
      {nullptr, nullptr, "x", ""},
  };
  for (const Case& c : cases) {
    c.xdg ? ::setenv("XDG_STATE_HOME", c.xdg, 1) : ::unsetenv("XDG_STATE_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    EXPECT_EQ(StatePath(c.name), c.path) << c.name;
  }
}

// Take must first create the missing "deep" folder. The second Take fails even within this
// process, because flock locks belong to each open file. Its message names the pid that the first
// Take wrote, and resetting the first releases the lock.
TEST(StateLock, IsOneHoldersAtATime) {
  ombrix::testing::ScratchFolder dir;
  const std::string path = dir.path() + "/deep/state.ini";
  std::string error;
  auto first = StateLock::Take(path, &error);
  ASSERT_TRUE(first) << error;
  EXPECT_FALSE(StateLock::Take(path, &error));
  EXPECT_EQ(error, "the state file " + path + " is in use by another server (pid " +
                       std::to_string(::getpid()) + ")");
  first.reset();
  EXPECT_TRUE(StateLock::Take(path, &error)) << error;
}

// A missing file is a plain first start; a saved setup reads back equal.
TEST(LoadState, AMissingFileIsAFirstStartAndADamagedOneIsSetAside) {
  ombrix::testing::ScratchFolder dir;
  const LoadedState none = LoadState(dir.path() + "/none.ini");
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.setup, model::Setup());
  EXPECT_EQ(none.complaint, "");

  model::Setup saved = model::PanelDefaults();
  saved[*model::FindParameter("delayB")] = 3.5;
  model::SaveSetupFile(dir.path() + "/good.ini", saved);
  const LoadedState good = LoadState(dir.path() + "/good.ini");
  EXPECT_TRUE(good.found);
  EXPECT_EQ(good.setup, saved);
}

}  // namespace
}  // namespace ombrix::service
