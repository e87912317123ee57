#include "model/PanelSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "model/text/IniFile.h"
#include "testing/ScratchFolder.h"

namespace ombrix::model {
namespace {

using ombrix::testing::ScratchFolder;
using ombrix::testing::WriteText;

TEST(PanelSettings, ReadsPortImageSetupAndDevicePaths) {
  const PanelSettings s = PanelSettingsFrom(
      model::text::IniFile::Parse("[General]\nPort=COM3\n[ChannelB]\nDelay=2.5\n[Ports]\nCOM1="
                                  "/dev/ttyUSB0\nUSB2=relative\nCOM2=/dev/x\n"));
  EXPECT_EQ(s.port, "COM3");
  EXPECT_EQ(s.cfgFile, "Ombrix.fpga");
  EXPECT_EQ(s.setup[*FindParameter("delayB")], 2.5);
  EXPECT_EQ(s.devicePaths,
            (std::vector<std::pair<std::string, std::string>>{{"COM1", "/dev/ttyUSB0"}, {"COM2", "/dev/x"}}));
  EXPECT_EQ(ReadPanelSettings("/nonexistent/Ombrix.ini").port, "None");
}

// The installed programs' folder sends the settings to the user's folder
// even when it is writable (root), unless the file is there already.
TEST(PanelSettings, TheInstalledProgramFolderKeepsNoSettings) {
  ScratchFolder dir;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = xdg != nullptr ? xdg : "";
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  const std::string user = dir / "config/Ombrix/Ombrix.ini";
  ::mkdir((dir / "bin").c_str(), 0755);
  ::mkdir((dir / "build").c_str(), 0755);

  EXPECT_EQ(SettingsPathFor(dir / "build/Ombrix", dir / "bin"), dir / "build/Ombrix.ini");
  EXPECT_EQ(SettingsPathFor(dir / "bin/Ombrix", dir / "bin"), user);
  EXPECT_EQ(SettingsPathFor(dir / "bin/Ombrix", dir / "bin/"), user) << "however the folder is spelt";
  EXPECT_EQ(SettingsPathFor(dir / "bin/Ombrix", dir / "nowhere"), dir / "bin/Ombrix.ini");
  WriteText(dir / "bin/Ombrix.ini", "");
  EXPECT_EQ(SettingsPathFor(dir / "bin/Ombrix", dir / "bin"), dir / "bin/Ombrix.ini")
      << "a file there is used";

  if (xdg != nullptr) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

// A relative image name is looked up in the current folder, beside the
// settings, then in the data folder: the first that holds it wins; when none
// does, the current folder's is the one named first and the failure names
// every place tried.
TEST(PanelSettings, TheImageIsFoundInTheCurrentFolderThenBesideTheSettingsThenInTheDataFolder) {
  ScratchFolder dir;
  const std::string settings = dir / "settings", data = dir / "data";
  for (const std::string& folder : {dir / "cwd", settings, data, dir / "cwd/sub"})
    ::mkdir(folder.c_str(), 0755);
  const std::string panel = settings + "/Ombrix.ini";
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir / "cwd");
  const std::string cwd = std::filesystem::current_path().string();  // as the process spells it

  const struct {
    const char* name;
    std::vector<std::string> present;  // files made before the lookup
    std::string expected;
  } cases[] = {
      {"Ombrix.fpga", {}, cwd + "/Ombrix.fpga"},
      {"Ombrix.fpga", {data + "/Ombrix.fpga"}, data + "/Ombrix.fpga"},
      {"Ombrix.fpga", {data + "/Ombrix.fpga", settings + "/Ombrix.fpga"}, settings + "/Ombrix.fpga"},
      {"Ombrix.fpga", {settings + "/Ombrix.fpga", cwd + "/Ombrix.fpga"}, cwd + "/Ombrix.fpga"},
      {"./Ombrix.fpga", {settings + "/Ombrix.fpga"}, settings + "/Ombrix.fpga"},
      {"sub/x.fpga", {cwd + "/sub/x.fpga"}, cwd + "/sub/x.fpga"},
      {"/abs/image.fpga", {cwd + "/Ombrix.fpga"}, "/abs/image.fpga"},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    for (const std::string& file : c.present) WriteText(file, "image");
    EXPECT_EQ(ResolveCfgFile(c.name, panel, data), c.expected) << c.name << " with " << c.present.size();
    for (const std::string& file : c.present) std::filesystem::remove(file);
  }

  const std::vector<std::string> places = CfgFilePlaces("Ombrix.fpga", panel, data + "/");
  EXPECT_EQ(places, (std::vector<std::string>{cwd + "/Ombrix.fpga", settings + "/Ombrix.fpga",
                                              data + "/Ombrix.fpga"}));
  EXPECT_EQ(CfgFileMissing(places), "Cannot open file " + cwd +
                                        "/Ombrix.fpga: No such file or directory; also looked for " +
                                        settings + "/Ombrix.fpga and " + data + "/Ombrix.fpga");
  // Settings in the current folder: that folder is tried once.
  EXPECT_EQ(CfgFilePlaces("Ombrix.fpga", "Ombrix.ini", data),
            (std::vector<std::string>{cwd + "/Ombrix.fpga", data + "/Ombrix.fpga"}));
  EXPECT_EQ(CfgFileMissing(CfgFilePlaces("/x.fpga", panel, data)),
            "Cannot open file /x.fpga: No such file or directory");
  EXPECT_EQ(CfgFileMissing({}), "Cannot open file: no file named");
  EXPECT_EQ(DataDir().substr(DataDir().size() - 13), "/share/ombrix");

  std::filesystem::current_path(before);
}

}  // namespace
}  // namespace ombrix::model
