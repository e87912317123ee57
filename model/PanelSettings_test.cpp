#include "model/PanelSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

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

TEST(PanelSettings, TheImageIsFoundBesideTheSettingsFirst) {
  ScratchFolder dir;
  const std::string settings = dir / "Ombrix.ini";
  EXPECT_EQ(ResolveCfgFile("/abs/image.fpga", settings), "/abs/image.fpga");
  EXPECT_EQ(ResolveCfgFile("Ombrix.fpga", settings), dir / "Ombrix.fpga") << "none exists: the first tried";
  WriteText(dir / "Ombrix.fpga", "image");
  EXPECT_EQ(ResolveCfgFile("Ombrix.fpga", settings), dir / "Ombrix.fpga");
  EXPECT_EQ(DataDir().substr(DataDir().size() - 13), "/share/ombrix");
}

// With a data folder of the caller's (ombrixd's, beside its program): the
// settings' folder first, then the data folder.
TEST(PanelSettings, TheImageIsFoundBesideTheSettingsThenInTheDataFolder) {
  ScratchFolder dir;
  const std::string settings = dir / "settings", data = dir / "data";
  ::mkdir(settings.c_str(), 0755);
  ::mkdir(data.c_str(), 0755);
  const std::string panel = settings + "/Ombrix.ini";

  EXPECT_EQ(ResolveCfgFile("/abs/image.fpga", panel, data), "/abs/image.fpga");
  EXPECT_EQ(ResolveCfgFile("Ombrix.fpga", panel, data), settings + "/Ombrix.fpga") << "neither exists";
  WriteText(data + "/Ombrix.fpga", "x");
  EXPECT_EQ(ResolveCfgFile("Ombrix.fpga", panel, data), data + "/Ombrix.fpga");
  WriteText(settings + "/Ombrix.fpga", "x");
  EXPECT_EQ(ResolveCfgFile("Ombrix.fpga", panel, data), settings + "/Ombrix.fpga");
}

}  // namespace
}  // namespace ombrix::model
