// RenderSetupToFile in a program without a Qt application of its own, as
// the command line calls it: each call makes and ends its own.
#include "diagram/DiagramFile.h"

#include <QCoreApplication>
#include <QImage>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "diagram/Geometry.h"

namespace ombrix::diagram {
namespace {

// Each test gets a fresh temporary folder of its own, so the emptiness checks see only what the
// calls under test wrote.
class DiagramFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "ombrix-diagram-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer in place, so pattern holds the real
    // folder name afterwards; a null return means no folder exists and the test stops here.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Cleanup errors are swallowed so that a folder that cannot be fully removed does not fail a
    // test that already passed.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Reads the whole file as bytes; a missing file gives an empty string, so the text checks fail
  // rather than crash.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_;
};

TEST_F(DiagramFileTest, WritesPngAndSvgByTheirEnding) {
  // No application may exist beforehand, or the check after the call could not tell that the call
  // made and ended its own.
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  std::string error;
  ASSERT_TRUE(RenderSetupToFile(model::PanelDefaults(), Path("setup.png"), &error)) << error;
  EXPECT_EQ(QCoreApplication::instance(), nullptr) << "the call's own application ended with it";
  // PanelDefaults gives six lanes (Auto 1 and A to E). With no size given, the picture takes the
  // default width and PreferredHeight of those lanes.
  EXPECT_EQ(QImage(QString::fromStdString(Path("setup.png"))).size(),
            QSize(kDefaultWidth, PreferredHeight(6)));

  // A second call makes a second application; upper case endings count too.
  ASSERT_TRUE(RenderSetupToFile(model::PanelDefaults(), Path("setup.SVG"), 640, 400, &error)) << error;
  // Unlike the first call, the second passes an explicit width and height.
  const std::string svg = Read(Path("setup.SVG"));
  // rfind starting at position 0 can only match at the start, so this checks that the file begins
  // with the XML declaration.
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  EXPECT_NE(svg.find("width=\"640"), std::string::npos);
  // The axis caption carries the unit as UnitName gives it, the UTF-8 micro sign followed by s.
  EXPECT_NE(svg.find("time (\xc2\xb5s)"), std::string::npos);

  // An explicit size is kept as given for PNG as well as SVG.
  ASSERT_TRUE(RenderSetupToFile(model::PanelDefaults(), Path("small.png"), 500, 300, &error)) << error;
  EXPECT_EQ(QImage(QString::fromStdString(Path("small.png"))).size(), QSize(500, 300));
}

TEST_F(DiagramFileTest, RefusalsSayWhyAndWriteNothing) {
  model::Setup invalid;
  // A setup built empty, with one value set beyond its upper limit, as the expected refusal text
  // states.
  invalid[*model::FindParameter("delayB")] = 20000000;
  // Each case passes its width with a height of 0; the refusal must name the reason given in says.
  const struct {
    const char* what;
    model::Setup setup = model::PanelDefaults();
    std::string name;
    int width;
    const char* says;
  } cases[] = {
      {"another picture type", model::PanelDefaults(), "setup.jpg", 0, "name the file *.png or *.svg"},
      {"no ending", model::PanelDefaults(), "setup", 0, "name the file *.png or *.svg"},
      {"a dot only in the folder", model::PanelDefaults(), "a.png/setup", 0, "name the file *.png or *.svg"},
      {"a value beyond its limits", invalid, "setup.png", 0, "delayB: 20000000 us is above 10000000 us"},
      {"a width beyond any picture", model::PanelDefaults(), "setup.png", kMaxFileWidth + 1, "pixels"},
      {"a negative width", model::PanelDefaults(), "setup.svg", -1, "pixels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_FALSE(RenderSetupToFile(c.setup, Path(c.name), c.width, 0, &error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  // After every refusal the folder is still empty: no partial or temporary file is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(DiagramFileTest, AFileThatCannotBeWrittenIsReportedAndTheOldOneKept) {
  // A folder where the file should be: it cannot be replaced.
  std::filesystem::create_directory(Path("taken.png"));
  std::string error;
  // The folder at the path cannot be replaced by a file, so the write fails; the error must name
  // the full path.
  EXPECT_FALSE(RenderSetupToFile(model::PanelDefaults(), Path("taken.png"), &error));
  EXPECT_NE(error.find(Path("taken.png")), std::string::npos) << error;
  // The failed write leaves the folder where it stood.
  EXPECT_TRUE(std::filesystem::is_directory(Path("taken.png")));

  // A read-only old picture stays as it was.
  { std::ofstream(Path("old.svg")) << "old"; }
  // Mode 0444 makes the old picture unwritable, so replacing it fails and its text must stay
  // "old".
  chmod(Path("old.svg").c_str(), 0444);
  EXPECT_FALSE(RenderSetupToFile(model::PanelDefaults(), Path("old.svg"), &error));
  EXPECT_NE(error.find("old.svg"), std::string::npos) << error;
  EXPECT_EQ(Read(Path("old.svg")), "old");
}

// Plain TEST without the fixture: nothing is meant to be written, so no folder is needed.
TEST(DiagramFile, ACoreApplicationIsNotEnough) {
  int argc = 1;
  char arg0[] = "test";
  char* argv[] = {arg0, nullptr};
  // A non-GUI application now exists, so the call cannot make its own and must refuse rather than
  // use this one.
  QCoreApplication app(argc, argv);
  std::string error;
  // The folder does not exist either, yet the error must still name QGuiApplication.
  EXPECT_FALSE(RenderSetupToFile(model::PanelDefaults(), "/nonexistent/x.png", &error));
  EXPECT_NE(error.find("QGuiApplication"), std::string::npos) << error;
}

}  // namespace
}  // namespace ombrix::diagram
