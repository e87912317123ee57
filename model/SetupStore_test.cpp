/*
 * Tests the store against a scratch folder: saving, replacing, listing, recalling and deleting,
 * refusing bad names before any file is touched, errors from a file that does not parse, and the
 * default folder's dependence on XDG_CONFIG_HOME. ErrorOf runs a call and returns its
 * runtime_error text, or "(no error)" when nothing is thrown, so tests compare exact messages.
 */
#include "model/SetupStore.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "testing/ScratchFolder.h"

namespace ombrix::model {
namespace {

using ombrix::testing::ScratchFolder;
using ombrix::testing::WriteText;

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(SetupStore, SavesRecallsListsAndDeletes) {
  ScratchFolder dir;
  const SetupStore store(dir / "setups");
  // The store folder does not exist before the first Save, so this checks the absent-folder case
  // of Names.
  EXPECT_TRUE(store.Names().empty()) << "a folder not made yet holds none";

  model::Setup night;
  night[*FindParameter("delayC")] = 42.5;
  store.Save("night-run", night);
  store.Save("Day_1.v2", model::Setup());
  store.Save("night-run", night);  // replaces
  // "Day_1.v2" sorts first because uppercase letters come before lowercase ones in byte order.
  EXPECT_EQ(store.Names(), (std::vector<std::string>{"Day_1.v2", "night-run"}));
  EXPECT_EQ(store.Recall("night-run"), night);

  store.Delete("Day_1.v2");
  EXPECT_EQ(store.Names(), std::vector<std::string>{"night-run"});
  EXPECT_EQ(ErrorOf([&] { store.Delete("Day_1.v2"); }), "No setup named Day_1.v2");
  EXPECT_EQ(ErrorOf([&] { store.Recall("gone"); }), "No setup named gone");
}

TEST(SetupStore, RefusedNamesTouchNoFile) {
  ScratchFolder dir;
  const SetupStore store(dir / "setups");
  store.Save("keep", model::Setup());
  const std::string longName(65, 'a');
  for (const std::string& name : {std::string(), std::string("../x"), std::string("a/b"),
                                  std::string(".hidden"), std::string("a b"), std::string("x\n"), longName}) {
    SCOPED_TRACE(name);
    EXPECT_NE(CheckSetupName(name), "");
    // Each operation must fail with exactly CheckSetupName's text, which shows the name is checked
    // before any path is used.
    EXPECT_EQ(ErrorOf([&] { store.Save(name, model::Setup()); }), CheckSetupName(name));
    EXPECT_EQ(ErrorOf([&] { store.Recall(name); }), CheckSetupName(name));
    EXPECT_EQ(ErrorOf([&] { store.Delete(name); }), CheckSetupName(name));
  }
  EXPECT_EQ(CheckSetupName(std::string(64, 'a')), "");
  // Only setups/keep.ini may exist afterwards, so no refused name created a file anywhere in the
  // scratch folder.
  EXPECT_EQ(dir.Names(), std::set<std::string>{"setups"});
  EXPECT_EQ(dir.Names(dir / "setups"), std::set<std::string>{"keep.ini"});
}

TEST(SetupStore, AnUnreadableSetupIsAnErrorAndChangesNothing) {
  ScratchFolder dir;
  const SetupStore store(dir.path());
  WriteText(dir / "broken.ini", "not a setup at all\n");
  // This file stands for a save in progress. Its name does not end in ".ini", so Names must skip
  // it.
  WriteText(dir / "keep.ini.Ab12Cd", "a save in progress");
  const std::string before = ombrix::testing::ReadText(dir / "broken.ini");
  EXPECT_EQ(ErrorOf([&] { store.Recall("broken"); }),
            (dir / "broken.ini") + ":1: \"not a setup at all\" is not a setting (key=value)");
  EXPECT_EQ(ombrix::testing::ReadText(dir / "broken.ini"), before);
  EXPECT_EQ(store.Names(), std::vector<std::string>{"broken"}) << "a temporary file is no setup";
}

TEST(SetupStore, DefaultFolderFollowsXdgConfigHome) {
  ::setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
  EXPECT_EQ(SetupStore::DefaultFolder(), "/tmp/cfg/Ombrix/setups");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("HOME", "/home/lab", 1);
  // A relative XDG_CONFIG_HOME is not used; HOME/.config takes its place.
  EXPECT_EQ(SetupStore::DefaultFolder(), "/home/lab/.config/Ombrix/setups");
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace ombrix::model
