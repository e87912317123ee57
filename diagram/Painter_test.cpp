// The drawing, checked in the pixels where a fault would show: the edges of
// a known setup, inverted and level outputs, a greyed channel, the trigger
// arrows, the mark of a short pulse, and the axis unit in the SVG text.
#include "diagram/Painter.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QPainter>
#include <QSvgGenerator>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "diagram/TestSetups.h"

namespace ombrix::diagram {
namespace {

using testing::LaneNamed;
using testing::Quiet;
using testing::Values;

// A picture of `setup` and the layout it was drawn from.
struct Picture {
  Diagram diagram;
  QImage image;

  explicit Picture(const model::Setup& setup, QSize size = QSize(1000, 0))
      : diagram(LayoutFor(setup, size)), image(RenderImage(setup, size)) {}

  QColor At(double x, double y) const { return image.pixelColor(int(std::lround(x)), int(std::lround(y))); }

  bool OnGrid(double x) const {
    for (const Tick& t : diagram.axis.ticks) {
      if (std::abs(t.x - x) < 3) return true;
    }
    return false;
  }

  // The runs of `color` along row y inside the plot, as their centres.
  std::vector<double> Runs(const QColor& color, double y) const {
    std::vector<double> centres;
    const int row = int(std::lround(y));
    int start = -1;
    const int left = int(diagram.axis.left) - 2, right = int(diagram.axis.right) + 2;
    for (int x = left; x <= right + 1; ++x) {
      const bool hit = x <= right && image.pixelColor(x, row) == color;
      if (hit && start < 0) start = x;
      if (!hit && start >= 0) {
        centres.push_back((start + x - 1) / 2.0);
        start = -1;
      }
    }
    return centres;
  }
};

double Mid(const Lane& lane) { return (lane.high + lane.low) / 2; }

// Two pulses on A from a low rest, the same edges on B from a high rest.
model::Setup Known() {
  return Quiet({{"sourceA", "gen1"},
                {"delayA", "1.5us"},
                {"durationA", "2us"},
                {"sourceB", "gen1"},
                {"outputB", "pulse-low"},
                {"delayB", "1.5us"},
                {"durationB", "2us"},
                {"outputC", "level-high"},
                {"outputD", "level-low"},
                {"outputE", "pulse-high"}});
}

TEST(DiagramPainter, EdgesAreDrawnWhereTheTimesAre) {
  const Picture pic(Known());
  const Diagram& d = pic.diagram;
  ASSERT_EQ(d.axis.span, 1418);
  for (const char* name : {"A", "B"}) {
    SCOPED_TRACE(name);
    const Lane& lane = LaneNamed(d, name);
    // The vertical edges cross the middle row in the channel's colour.
    const std::vector<double> edges = pic.Runs(LineColor(lane), Mid(lane));
    const double expected[] = {d.X(150), d.X(350), d.X(1150), d.X(1350)};
    ASSERT_EQ(edges.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(edges[i], expected[i], 1.5) << "edge " << i;
  }
  // Independently of the layout's own mapping: 1.5 us of a 14.18 us window.
  EXPECT_NEAR(pic.Runs(LineColor(LaneNamed(d, "A")), Mid(LaneNamed(d, "A")))[0],
              d.axis.left + (d.axis.right - d.axis.left) * 150 / 1418, 1.5);
}

TEST(DiagramPainter, FillShowsWhereTheOutputIsHigh) {
  const Picture pic(Known());
  const Diagram& d = pic.diagram;
  const struct {
    const char* lane;
    bool highInPulse, highOutside;
  } cases[] = {
      {"A", true, false},   // pulse high
      {"B", false, true},   // pulse low: inverted
      {"C", true, true},    // level high
      {"D", false, false},  // level low
      {"E", false, false},  // source off
  };
  const double inside = d.X(250), outside = d.X(700);
  ASSERT_FALSE(pic.OnGrid(inside));
  ASSERT_FALSE(pic.OnGrid(outside));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lane);
    const Lane& lane = LaneNamed(d, c.lane);
    const QColor back = BackgroundColor(), fill = FillColor(lane);
    EXPECT_EQ(pic.At(inside, Mid(lane)), c.highInPulse ? fill : back);
    EXPECT_EQ(pic.At(outside, Mid(lane)), c.highOutside ? fill : back);
    // The line runs along the level the output holds outside the pulses.
    const double level = c.highOutside ? lane.high : lane.low;
    int line = 0;
    for (double x = d.axis.left + 20; x < d.axis.right - 20; x += 10) {
      if (pic.OnGrid(x)) continue;
      for (double dy : {-1.0, 0.0, 1.0})
        if (pic.At(x, level + dy) == LineColor(lane)) {
          ++line;
          break;
        }
    }
    EXPECT_GT(line, 20) << "the line along the rest level";
  }
  // The greyed channel is drawn in grey only.
  EXPECT_TRUE(LaneNamed(d, "E").grey);
  EXPECT_EQ(LineColor(LaneNamed(d, "E")), GreyColor());
  EXPECT_TRUE(pic.Runs(ChannelColor(5), Mid(LaneNamed(d, "E"))).empty());
}

TEST(DiagramPainter, TriggerArrowsAtEveryRepeat) {
  const Picture pic(Quiet({{"sourceA", "gen1"},
                           {"period1", "1us"},
                           {"durationA", "0.5us"},
                           {"sourceB", "ext1-rise"},
                           {"delayB", "10us"}}));
  const Lane& gen = LaneNamed(pic.diagram, "Auto 1");
  const std::vector<double> arrows = pic.Runs(TriggerColor(), Mid(gen));
  ASSERT_EQ(arrows.size(), gen.events.size());
  ASSERT_EQ(arrows.size(), 12u);
  for (std::size_t k = 0; k < arrows.size(); ++k) EXPECT_NEAR(arrows[k], gen.events[k].x, 1.5);
  const Lane& ext = LaneNamed(pic.diagram, "Ext 1");
  EXPECT_EQ(pic.Runs(TriggerColor(), Mid(ext)).size(), 1u);
}

TEST(DiagramPainter, ShortPulseStillShowsAsAMark) {
  const Picture pic(Quiet({{"sourceA", "ext1-rise"},
                           {"durationA", "10ns"},
                           {"delayA", "30us"},
                           {"sourceB", "ext1-rise"},
                           {"delayB", "100us"}}));
  const Lane& a = LaneNamed(pic.diagram, "A");
  ASSERT_EQ(a.marks.size(), 1u);
  const QColor color = LineColor(a);
  // The pulse itself: at least its line crosses the middle row.
  const std::vector<double> edges = pic.Runs(color, Mid(a));
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_NEAR(edges[0], a.marks[0].x, 2);
  // The mark: a filled triangle above the high level.
  int marked = 0;
  for (int x = int(a.marks[0].x) - 5; x <= int(a.marks[0].x) + 5; ++x)
    for (int y = int(a.top); y < int(a.high); ++y) marked += pic.image.pixelColor(x, y) == color;
  EXPECT_GE(marked, 15);
  // Nothing like it where no pulse is.
  int elsewhere = 0;
  const int away = int(pic.diagram.X(6000));
  for (int x = away - 5; x <= away + 5; ++x)
    for (int y = int(a.top); y < int(a.high); ++y) elsewhere += pic.image.pixelColor(x, y) == color;
  EXPECT_EQ(elsewhere, 0);
}

std::string Svg(const model::Setup& setup) {
  const Diagram d = LayoutFor(setup, QSize());
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QSvgGenerator svg;
  svg.setOutputDevice(&buffer);
  svg.setSize(QSize(d.frame.width, d.frame.height));
  QPainter painter(&svg);
  Paint(painter, d);
  painter.end();
  return bytes.toStdString();
}

TEST(DiagramPainter, TheAxisNamesItsUnit) {
  const struct {
    model::Setup setup = model::PanelDefaults();
    const char* unit;
    const char* label;  // one tick label
  } cases[] = {
      {Quiet({{"sourceA", "ext1-rise"}, {"durationA", "10ns"}}), "time (ns)", ">50<"},
      {model::PanelDefaults(), "time (\xc2\xb5s)", ">10<"},
      {Quiet({{"sourceA", "ext1-rise"}, {"delayA", "2ms"}, {"durationA", "0.5ms"}}), "time (ms)", ">2.5<"},
      {Quiet({{"sourceA", "ext1-rise"}, {"delayA", "10s"}}), "time (s)", ">10<"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    const std::string svg = Svg(c.setup);
    EXPECT_NE(svg.find(c.unit), std::string::npos);
    EXPECT_NE(svg.find(c.label), std::string::npos);
    for (const char* other : {"time (ns)", "time (\xc2\xb5s)", "time (ms)", "time (s)"}) {
      if (std::string(other) != c.unit) {
        EXPECT_EQ(svg.find(other), std::string::npos) << other;
      }
    }
  }
}

TEST(DiagramPainter, ImageSizeIsTheAskedOrThePreferred) {
  EXPECT_EQ(RenderImage(model::PanelDefaults()).size(), QSize(kDefaultWidth, PreferredHeight(6)));
  EXPECT_EQ(RenderImage(model::PanelDefaults(), QSize(640, 480)).size(), QSize(640, 480));
  EXPECT_EQ(RenderImage(Quiet({}), QSize(500, 0)).size(), QSize(500, PreferredHeight(5)));
}

}  // namespace
}  // namespace ombrix::diagram

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
