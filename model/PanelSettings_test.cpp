#include "PanelSettings.h"

#include <gtest/gtest.h>

#include "IniFile.h"
#include "TestFolder.h"

namespace ombrix::model {
namespace {

using settings::testing::TestFolder;
using settings::testing::WriteText;

TEST(PanelSettings, ReadsPortImageSetupAndDevicePaths) {
  const PanelSettings s =
      PanelSettingsFrom(settings::IniFile::Parse("[General]\nPort=COM3\n[ChannelB]\nDelay=2.5\n[Ports]\nCOM1="
                                                 "/dev/ttyUSB0\nUSB2=relative\nCOM2=/dev/x\n"));
  EXPECT_EQ(s.port, "COM3");
  EXPECT_EQ(s.cfgFile, "Ombrix.fpga");
  EXPECT_EQ(s.setup[*FindParameter("delayB")], 2.5);
  EXPECT_EQ(s.devicePaths,
            (std::vector<std::pair<std::string, std::string>>{{"COM1", "/dev/ttyUSB0"}, {"COM2", "/dev/x"}}));
  EXPECT_EQ(ReadPanelSettings("/nonexistent/Ombrix.ini").port, "None");
}

TEST(PanelSettings, TheImageIsFoundBesideTheSettingsFirst) {
  TestFolder dir;
  const std::string settings = dir / "Ombrix.ini";
  EXPECT_EQ(ResolveCfgFile("/abs/image.fpga", settings), "/abs/image.fpga");
  EXPECT_EQ(ResolveCfgFile("Ombrix.fpga", settings), dir / "Ombrix.fpga") << "none exists: the first tried";
  WriteText(dir / "Ombrix.fpga", "image");
  EXPECT_EQ(ResolveCfgFile("Ombrix.fpga", settings), dir / "Ombrix.fpga");
  EXPECT_EQ(DataDir().substr(DataDir().size() - 13), "/share/ombrix");
}

}  // namespace
}  // namespace ombrix::model
