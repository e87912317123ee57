/*
 * Table-driven tests of the diagram geometry. They cover exact time text and instrument rounding,
 * the fit window's span, unit and tick labels, the linear pixel mapping, zoom windows, channel
 * levels and greyness, which trigger lanes appear, external dead time, repeat bands, short-pulse
 * marks and extreme frames. Setups are built with Quiet from name–value pairs or taken from the
 * panel defaults, and lanes are found by name with LaneNamed. Spans, Labels and EventTimes flatten
 * lanes and axes into plain vectors so whole results compare in one check. Most expected numbers
 * follow from the default frame's 786-pixel plot, 7 axis ticks and FitRange's 5 % margin.
 */
#include "diagram/Geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "diagram/TestSetups.h"

namespace ombrix::diagram {
namespace {

using testing::LaneNamed;
using testing::Quiet;
using testing::Values;

// Pairs come in lane order, so each expected list also pins the order of the pulses.
std::vector<std::pair<Ticks, Ticks>> Spans(const Lane& lane) {
  std::vector<std::pair<Ticks, Ticks>> spans;
  for (const Pulse& p : lane.pulses) spans.push_back({p.start, p.end});
  return spans;
}

std::vector<std::string> Labels(const Axis& axis) {
  std::vector<std::string> labels;
  for (const Tick& t : axis.ticks) labels.push_back(t.label);
  return labels;
}

TEST(DiagramText, TimesAreExactInTheUnitThatSuitsThem) {
  const struct {
    Ticks ticks;
    const char* text;
  } cases[] = {
      {0, "0 ns"},
      {1, "10 ns"},
      {99, "990 ns"},
      {100, "1 \xc2\xb5s"},
      {150, "1.5 \xc2\xb5s"},
      {12345, "123.45 \xc2\xb5s"},
      {100000, "1 ms"},
      {123456, "1.23456 ms"},
      {100000000, "1 s"},
      {1000000001, "10.00000001 s"},
  };
  // For 1000000001 ticks the unit is s; ns is 10000000010, split by 10^9 into "10" and
  // "000000010", and the remainder is trimmed to "00000001".
  for (const auto& c : cases) EXPECT_EQ(FormatTicks(c.ticks), c.text) << c.ticks;
  // 150 ticks are 1500 ns, 5 ticks are 50 ns or 0.05 µs, and 250000 ticks are 2.5 ms.
  EXPECT_EQ(NumberIn(150, Unit::kNs), "1500");
  EXPECT_EQ(NumberIn(5, Unit::kUs), "0.05");
  EXPECT_EQ(NumberIn(250000, Unit::kMs), "2.5");
}

TEST(DiagramText, TimesAreRoundedAndClampedAsTheInstrumentTakesThem) {
  const struct {
    model::Role role;
    double microseconds;
    Ticks ticks;
  } cases[] = {
      {model::Role::kDelay, 1.5, 150},
      {model::Role::kDelay, 0.125, 13},  // a half tick rounds up
      {model::Role::kDuration, 0.014, 1},
      {model::Role::kDelay, -0.001, 0},  // the panel's field lets this through
      {model::Role::kDelay, std::numeric_limits<double>::quiet_NaN(), 0},
      {model::Role::kDuration, std::numeric_limits<double>::quiet_NaN(), 100},  // its default, 1 us
      {model::Role::kDuration, 0, 1},
      {model::Role::kPeriod, 0.01, 2},
      {model::Role::kDuration, 2e7, 1000000000},
  };
  // The cases cover half-tick rounding, clamping below the limit, NaN taking the default, and the
  // extra tick of period and duration registers.
  for (const auto& c : cases) EXPECT_EQ(TicksOf(c.role, c.microseconds), c.ticks) << c.microseconds;
}

// The window reaches past the first pulses, and past a generator's second
// trigger when its period is not far beyond them; the unit follows the span.
TEST(DiagramAxis, SpanUnitAndTicksFollowTheSetup) {
  // Defaults: the first pulses end at 100 and the period of 1000 is within 20 × 100. The extent is
  // 1100, plus 55 gives 1155, and the step from 165 is 200, so the labels run 0..10 µs.
  const struct {
    const char* what;
    model::Setup setup = model::PanelDefaults();
    // One 10 ns pulse: the extent is 1 tick, the margin (5 + 99) / 100 = 1 gives 2, and kMinSpan
    // raises that to 5. The step from (5 + 6) / 7 = 1 tick gives ns labels 0..50.
    Ticks span;
    // 500 µs after 2 ms: the extent is 250000 and the margin 12500, giving 262500 in ms. A step of
    // at least 37500 becomes 50000, which is 0.5 ms.
    Unit unit;
    // 10 s delay: 1000000100 plus 50000005. A 5 µs dead time makes the extent 500, giving 525. A
    // 100 µs period is 10000 ticks, beyond 20 × 100, so the span stays 105.
    std::vector<std::string> labels;
  } cases[] = {
      {"defaults: 1 us pulses every 10 us, up to the second",
       model::PanelDefaults(),
       1155,
       Unit::kUs,
       {"0", "2", "4", "6", "8", "10"}},
      {"one 10 ns pulse, period far beyond it",
       Quiet({{"sourceA", "gen1"}, {"durationA", "10ns"}}),
       5,
       Unit::kNs,
       {"0", "10", "20", "30", "40", "50"}},
      {"500 us pulse after 2 ms",
       Quiet({{"sourceA", "ext1-rise"}, {"delayA", "2ms"}, {"durationA", "0.5ms"}}),
       262500,
       Unit::kMs,
       {"0", "0.5", "1", "1.5", "2", "2.5"}},
      {"10 s delay",
       Quiet({{"sourceA", "ext1-rise"}, {"delayA", "10s"}}),
       1050000105,
       Unit::kS,
       {"0", "2", "4", "6", "8", "10"}},
      {"nothing fires: 1 us", Quiet({}), 105, Unit::kUs, {"0", "0.2", "0.4", "0.6", "0.8", "1"}},
      {"a dead time longer than the pulses",
       Quiet({{"sourceA", "ext2-fall"}, {"dead2", "5us"}, {"durationA", "1us"}}),
       525,
       Unit::kUs,
       {"0", "1", "2", "3", "4", "5"}},
      {"a period beyond 20 first pulses is not shown",
       Quiet({{"sourceA", "gen2"}, {"period2", "100us"}}),
       105,
       Unit::kUs,
       {"0", "0.2", "0.4", "0.6", "0.8", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Diagram d = Layout(c.setup);
    EXPECT_EQ(d.axis.span, c.span);
    EXPECT_EQ(d.axis.unit, c.unit);
    EXPECT_EQ(Labels(d.axis), c.labels);
    ASSERT_FALSE(d.axis.ticks.empty());
    // Ticks stop at the window's end, and a fit window starts at 0, so no tick lies beyond the
    // span.
    EXPECT_LE(d.axis.ticks.back().time, d.axis.span);
  }
  EXPECT_STREQ(UnitName(Unit::kUs), "\xc2\xb5s");
}

TEST(DiagramAxis, TimesMapLinearlyOntoThePlot) {
  Frame frame;
  frame.width = 1124;
  frame.labelWidth = 100;
  // X(1000) = 100 + 1000 × 1000 / 1155 ≈ 965.80.
  const Diagram d = Layout(model::PanelDefaults(), frame);  // span 1155 ticks on 1000 pixels
  EXPECT_EQ(d.axis.left, 100);
  EXPECT_EQ(d.axis.right, 1100);
  EXPECT_DOUBLE_EQ(d.X(0), 100);
  EXPECT_DOUBLE_EQ(d.X(1155), 1100);
  EXPECT_NEAR(d.X(1000), 965.80, 0.01);
  // Every tick's column is exactly X of its time, so ticks and pulses share one mapping.
  for (const Tick& t : d.axis.ticks) EXPECT_DOUBLE_EQ(t.x, d.X(t.time));
}

std::vector<Ticks> EventTimes(const Lane& lane) {
  std::vector<Ticks> times;
  for (const Event& e : lane.events) times.push_back(e.time);
  return times;
}

// A window asked for is the window drawn: its axis, and only the pulses,
// triggers and repeats that reach into it, clipped to the plot.
TEST(DiagramZoom, TheWindowAskedForIsKept) {
  using SpanList = std::vector<std::pair<Ticks, Ticks>>;
  // Channel A every 10 us, channel B 10 s late: "fit" runs to 10 s and A is a band.
  const model::Setup late = Quiet({{"sourceA", "gen1"}, {"sourceB", "ext1-rise"}, {"delayB", "10s"}});
  // A single external pulse from 100 to 300 ticks, used to place windows across it, after it and
  // before 0.
  const model::Setup once = Quiet({{"sourceA", "ext1-rise"}, {"delayA", "1us"}, {"durationA", "2us"}});
  // A 2-tick period with 1-tick pulses from 50 on, next to a 1 ms pulse on B that stretches the
  // fit window.
  const model::Setup fast = Quiet({{"sourceA", "gen1"},
                                   {"period1", "20ns"},
                                   {"durationA", "10ns"},
                                   {"delayA", "0.5us"},
                                   {"sourceB", "ext1-rise"},
                                   {"delayB", "1ms"}});
  const struct {
    const char* what;
    model::Setup setup;
    TimeRange range;
    std::vector<std::string> labels;
    SpanList a, b;
    bool aTrain;
    // Empty when the setup uses no generator 1, because then no Auto 1 lane exists.
    std::vector<Ticks> auto1;  // its trigger times
  } cases[] = {
      {"the first 50 us of the late setup: A's pulses one by one, B not yet",
       late,
       {0, 5000},
       {"0", "10", "20", "30", "40", "50"},
       {{0, 100}, {1000, 1100}, {2000, 2100}, {3000, 3100}, {4000, 4100}},
       {},
       false,
       {0, 1000, 2000, 3000, 4000, 5000}},
      {"around 10 s: B's pulse and A's repeat there",
       late,
       {999999500, 1000000500},
       {"9999996", "9999998", "10000000", "10000002", "10000004"},
       {{1000000000, 1000000100}},
       {{1000000000, 1000000100}},
       false,
       {1000000000}},
      {"a window inside the repeats: the pulse that ends at its start is out",
       Quiet({{"sourceA", "gen1"}, {"period1", "1us"}, {"durationA", "0.5us"}}),
       {250, 550},
       {"2.5", "3", "3.5", "4", "4.5", "5", "5.5"},
       {{300, 350}, {400, 450}, {500, 550}},
       {},
       false,
       {300, 400, 500}},
      {"a window that cuts a pulse keeps it, clipped",
       once,
       {200, 400},
       {"2", "2.5", "3", "3.5", "4"},
       {{100, 300}},
       {},
       false,
       {}},
      {"a window after the pulse shows none",
       once,
       {500, 1000},
       {"5", "6", "7", "8", "9", "10"},
       {},
       {},
       false,
       {}},
      {"a window before time 0 shows none",
       once,
       {-300, -100},
       {"-3", "-2.5", "-2", "-1.5", "-1"},
       {},
       {},
       false,
       {}},
      {"a band of 20 ns repeats seen closely: single pulses",
       fast,
       {40, 60},
       {"400", "450", "500", "550", "600"},
       {{50, 51}, {52, 53}, {54, 55}, {56, 57}, {58, 59}},
       {},
       false,
       {40, 42, 44, 46, 48, 50, 52, 54, 56, 58, 60}},
      {"the same band from afar starts where A does",
       fast,
       {0, 200000},
       {},
       {},
       {{100000, 100100}},
       true,
       {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Around 10 s the span is 1000 ticks, which stays in µs. The step from 143 is 200, and the
    // first tick CeilTo(999999500, 200) = 999999600 is labelled 9999996.
    const Diagram d = Layout(c.setup, Frame(), c.range);
    EXPECT_EQ(d.axis.from, c.range.from);
    EXPECT_EQ(d.axis.span, c.range.Span());
    // Whatever the window, its two ends land exactly on the plot's two edges.
    EXPECT_DOUBLE_EQ(d.X(c.range.from), d.axis.left);
    EXPECT_DOUBLE_EQ(d.X(c.range.to), d.axis.right);
    // An empty label list skips the label check; the far-band case leaves it out.
    if (!c.labels.empty()) {
      EXPECT_EQ(Labels(d.axis), c.labels);
    }
    for (const Tick& t : d.axis.ticks) {
      EXPECT_GE(t.time, c.range.from);
      EXPECT_LE(t.time, c.range.to);
    }
    const Lane& a = LaneNamed(d, "A");
    EXPECT_EQ(Spans(a), c.a);
    EXPECT_EQ(Spans(LaneNamed(d, "B")), c.b);
    EXPECT_EQ(a.hasTrain, c.aTrain);
    std::vector<Ticks> auto1;
    for (const Lane& lane : d.lanes) {
      if (lane.name == "Auto 1") auto1 = EventTimes(lane);
    }
    // Seen closely, 20 ticks on 786 pixels give a 2-tick period about 79 pixels, so events and
    // pulses come one by one. Over 0..200000 the same period is dense, so only the event at 0 and
    // a band remain.
    EXPECT_EQ(auto1, c.auto1);
    for (const Lane& lane : d.lanes) {
      for (const Pulse& p : lane.pulses) {
        // Pulses are clipped to the left edge and kept at least one pixel wide past x0.
        EXPECT_DOUBLE_EQ(p.x0, std::max(d.X(p.start), d.axis.left));
        EXPECT_DOUBLE_EQ(p.x1, std::max(std::min(d.X(p.end), d.axis.right), p.x0 + 1));
        // One pixel past the right edge is allowed, for a pulse that starts at the edge and is
        // widened to a pixel.
        EXPECT_LE(p.x1, d.axis.right + 1);
      }
      for (const Event& e : lane.events) EXPECT_DOUBLE_EQ(e.x, d.X(e.time));
      if (lane.hasTrain) {
        EXPECT_GE(lane.train.x0, d.axis.left);
        EXPECT_LE(lane.train.x1, d.axis.right);
      }
    }
  }
}

TEST(DiagramZoom, NoWindowIsTheFitWindowFromZero) {
  const model::Setup late = Quiet({{"sourceA", "gen1"}, {"sourceB", "ext1-rise"}, {"delayB", "10s"}});
  // B ends at 1000000100. The 1000-tick period is not beyond that, so no second trigger, and 5 %
  // more gives 1050000105.
  EXPECT_EQ(FitRange(late), (TimeRange{0, 1050000105}));
  EXPECT_TRUE(TimeRange().Fit());
  // to equal to from counts as empty, so it asks for the fit window too.
  EXPECT_TRUE((TimeRange{7, 7}).Fit());
  const Diagram fit = Layout(late);
  EXPECT_EQ(fit.axis.from, 0);
  EXPECT_EQ(fit.axis.span, 1050000105);
  EXPECT_TRUE(LaneNamed(fit, "A").hasTrain) << "from afar, A's repeats are a band";
  // Asking for the fit window explicitly draws the same axis and pulses as asking for none.
  const Diagram asked = Layout(late, Frame(), FitRange(late));
  EXPECT_EQ(Labels(asked.axis), Labels(fit.axis));
  EXPECT_EQ(Spans(LaneNamed(asked, "B")), Spans(LaneNamed(fit, "B")));

  // An external input's dead time, clipped to a window that begins inside it.
  const Diagram dead = Layout(Quiet({{"sourceA", "ext1-rise"}, {"dead1", "5us"}}), Frame(), {200, 1000});
  const Lane& ext = LaneNamed(dead, "Ext 1");
  // With the window 200..1000 the edge at 0 is outside, but the dead band 0..500 still shows from
  // the left edge.
  EXPECT_TRUE(ext.events.empty()) << "its edge at 0 lies before the window";
  EXPECT_DOUBLE_EQ(ext.deadX0, dead.axis.left);
  EXPECT_DOUBLE_EQ(ext.deadX1, dead.X(500));
}

// What a channel's lane shows for each output form and trigger state.
TEST(DiagramLanes, ChannelEdgesLevelsAndGreyness) {
  const struct {
    const char* what;
    model::Setup setup = model::PanelDefaults();
    bool restHigh;
    bool grey;
    std::vector<std::pair<Ticks, Ticks>> pulses;
    const char* note;
  } cases[] = {
      {"pulse high, repeated",
       Quiet({{"sourceA", "gen1"}, {"delayA", "1.5us"}, {"durationA", "2us"}}),
       false,
       false,
       {{150, 350}, {1150, 1350}},
       "Auto 1, Pulse High"},
      {"pulse low: the same edges from a high rest",
       Quiet({{"sourceA", "gen1"}, {"outputA", "pulse-low"}, {"delayA", "1.5us"}, {"durationA", "2us"}}),
       true,
       false,
       {{150, 350}, {1150, 1350}},
       "Auto 1, Pulse Low"},
      {"level high", Quiet({{"sourceA", "gen1"}, {"outputA", "level-high"}}), true, false, {}, "Level High"},
      {"level low", Quiet({{"outputA", "level-low"}}), false, false, {}, "Level Low"},
      {"source off", Quiet({{"outputA", "pulse-low"}}), true, true, {}, "Disabled, Pulse Low"},
      {"generator stopped",
       Quiet({{"sourceA", "gen2"}, {"enable2", "off"}}),
       false,
       true,
       {},
       "Auto 2, Pulse High"},
      {"external input not used",
       Quiet({{"sourceA", "ext2-rise"}, {"external2", "off"}}),
       false,
       true,
       {},
       "Ext 2 Rise, Pulse High"},
      {"external edge: once",
       Quiet({{"sourceA", "ext1-fall"}, {"delayA", "1us"}}),
       false,
       false,
       {{100, 200}},
       "Ext 1 Fall, Pulse High"},
      {"rounded to ticks",
       Quiet({{"sourceA", "ext1-rise"}, {"delayA", "0.125us"}, {"durationA", "0.014us"}}),
       false,
       false,
       {{13, 14}},
       "Ext 1 Rise, Pulse High"},
      {"pulse as long as the period: it never ends",
       Quiet({{"sourceA", "gen1"}, {"period1", "1us"}, {"durationA", "1us"}, {"delayA", "0.5us"}}),
       false,
       false,
       {{50, 258}},
       "Auto 1, Pulse High"},
  };
  // Pulse high, repeated: the first pulse ends at 350, and the period of 1000 is within 20 × 350.
  // The extent is 1350 and the span 1350 + 68 = 1418, so only the pulses at 150 and 1150 fit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Diagram d = Layout(c.setup);
    const Lane& a = LaneNamed(d, "A");
    EXPECT_EQ(a.kind, LaneKind::kChannel);
    EXPECT_EQ(a.restHigh, c.restHigh);
    // Source off reads Disabled and fires nothing, so the Pulse Low lane is grey yet still rests
    // high.
    EXPECT_EQ(a.grey, c.grey);
    EXPECT_EQ(a.note, c.note);
    EXPECT_FALSE(a.hasTrain);
    EXPECT_EQ(Spans(a), c.pulses);
    for (const Pulse& p : a.pulses) {
      EXPECT_DOUBLE_EQ(p.x0, d.X(p.start));
      // Starts lie inside these fit windows, so x0 is unclipped; the never-ending pulse ends at
      // 258, beyond its window of 158, and is cut at the right edge.
      EXPECT_DOUBLE_EQ(p.x1, std::min(d.X(p.end), d.axis.right));
    }
    // The signal's levels lie inside the lane, high above low.
    EXPECT_LT(a.top, a.high);
    EXPECT_LT(a.high, a.low);
    EXPECT_LT(a.low, a.bottom);
  }
}

TEST(DiagramLanes, TriggerLanesForTheTriggersInUseOnly) {
  const struct {
    const char* what;
    model::Setup setup = model::PanelDefaults();
    std::vector<std::string> names;
  } cases[] = {
      {"defaults: generator 1", model::PanelDefaults(), {"Auto 1", "A", "B", "C", "D", "E"}},
      {"none", Quiet({}), {"A", "B", "C", "D", "E"}},
      {"a level output drops its source",
       Quiet({{"sourceA", "gen2"}, {"outputA", "level-high"}}),
       {"A", "B", "C", "D", "E"}},
      {"all four, in order",
       Quiet({{"sourceE", "gen1"}, {"sourceD", "ext2-fall"}, {"sourceC", "gen2"}, {"sourceB", "ext1-rise"}}),
       {"Auto 1", "Auto 2", "Ext 1", "Ext 2", "A", "B", "C", "D", "E"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Diagram d = Layout(c.setup);
    std::vector<std::string> names;
    for (const Lane& lane : d.lanes) names.push_back(lane.name);
    // Trigger lanes follow Layout's fixed order of generators then inputs, not the order in which
    // channels name them.
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(LaneCount(c.setup), static_cast<int>(names.size()));
    // A frame height of 0 takes PreferredHeight, and each lane starts where the previous one ends.
    EXPECT_EQ(d.frame.height, PreferredHeight(static_cast<int>(names.size())));
    for (std::size_t i = 1; i < d.lanes.size(); ++i) EXPECT_DOUBLE_EQ(d.lanes[i].top, d.lanes[i - 1].bottom);
  }
}

TEST(DiagramLanes, ExternalInputShowsItsEdgesAndDeadTime) {
  const Diagram d = Layout(Quiet(
      {{"sourceA", "ext1-rise"}, {"sourceB", "ext1-fall"}, {"dead1", "5us"}, {"sourceC", "ext2-fall"}}));
  const Lane& ext1 = LaneNamed(d, "Ext 1");
  EXPECT_TRUE(ext1.rise);
  EXPECT_TRUE(ext1.fall);
  EXPECT_EQ(ext1.note, "dead time 5 \xc2\xb5s");
  ASSERT_EQ(ext1.events.size(), 1u);
  EXPECT_EQ(ext1.events[0].time, 0);
  EXPECT_DOUBLE_EQ(ext1.deadX0, d.X(0));
  EXPECT_DOUBLE_EQ(ext1.deadX1, d.X(500));

  const Lane& ext2 = LaneNamed(d, "Ext 2");
  EXPECT_FALSE(ext2.rise);
  EXPECT_TRUE(ext2.fall);
  EXPECT_EQ(ext2.note, "no dead time");
  // Without dead time the band collapses to a single column.
  EXPECT_EQ(ext2.deadX0, ext2.deadX1);

  const Diagram off = Layout(Quiet({{"sourceA", "ext1-rise"}, {"external1", "off"}, {"dead1", "5us"}}));
  const Lane& unused = LaneNamed(off, "Ext 1");
  EXPECT_TRUE(unused.grey);
  EXPECT_TRUE(unused.events.empty());
  EXPECT_EQ(unused.deadX0, unused.deadX1);
  // Channel A is not lit either, so the extent is 0 and the window falls back to 100 + 5 ticks.
  EXPECT_EQ(off.axis.span, 105) << "an unused input's dead time does not widen the window";
}

TEST(DiagramRepeats, EveryPeriodWhileItIsWideEnoughElseOneBand) {
  // 1 us period beside a 10 us pulse on an external input: 12 triggers.
  const Diagram d = Layout(Quiet({{"sourceA", "gen1"},
                                  {"period1", "1us"},
                                  {"durationA", "0.5us"},
                                  {"sourceB", "ext1-rise"},
                                  {"delayB", "10us"}}));
  // B ends at 1100. The 100-tick period is no longer than that, so there is no second trigger, and
  // 5 % more gives 1155.
  EXPECT_EQ(d.axis.span, 1155);
  const Lane& gen = LaneNamed(d, "Auto 1");
  // Events every 100 ticks from 0 up to 1155 make 12. At about 0.68 pixels per tick, 100 ticks are
  // some 68 pixels, which is not dense.
  ASSERT_EQ(gen.events.size(), 12u);
  for (std::size_t k = 0; k < gen.events.size(); ++k) EXPECT_EQ(gen.events[k].time, 100 * Ticks(k));
  EXPECT_FALSE(gen.hasTrain);
  EXPECT_EQ(gen.note, "period 1 \xc2\xb5s");
  const Lane& a = LaneNamed(d, "A");
  ASSERT_EQ(a.pulses.size(), 12u);
  // Pulses start below 1155, so the last one runs 1100..1150.
  EXPECT_EQ(a.pulses[11].start, 1100);
  EXPECT_EQ(a.pulses[11].end, 1150);

  // 20 ns beside a 1 ms delay: far below kMinRepeatPixels.
  const Diagram dense = Layout(Quiet({{"sourceA", "gen1"},
                                      {"period1", "20ns"},
                                      {"durationA", "10ns"},
                                      {"delayA", "0.5us"},
                                      {"sourceB", "ext1-rise"},
                                      {"delayB", "1ms"}}));
  const Lane& fast = LaneNamed(dense, "Auto 1");
  // A 2-tick period at roughly 0.0075 pixels per tick is far below kMinRepeatPixels, so the
  // generator keeps only its event at 0.
  EXPECT_EQ(fast.events.size(), 1u);
  ASSERT_TRUE(fast.hasTrain);
  EXPECT_EQ(fast.train.text, "every 20 ns");
  const Lane& train = LaneNamed(dense, "A");
  EXPECT_TRUE(train.pulses.empty());
  ASSERT_TRUE(train.hasTrain);
  // The channel's band starts at its delay of 50 ticks and runs to the plot's right edge.
  EXPECT_DOUBLE_EQ(train.train.x0, dense.X(50));
  EXPECT_DOUBLE_EQ(train.train.x1, dense.axis.right);
  EXPECT_EQ(train.train.text, "10 ns every 20 ns");
}

TEST(DiagramMarks, ShortPulsesKeepAPixelAndAMarkWithTheirDuration) {
  // 10 ns beside 100 us: a fraction of a pixel.
  const Diagram d = Layout(Quiet({{"sourceA", "ext1-rise"},
                                  {"durationA", "10ns"},
                                  {"delayA", "3us"},
                                  {"sourceB", "ext1-rise"},
                                  {"delayB", "100us"}}));
  const Lane& a = LaneNamed(d, "A");
  // The span is 10100 + 505 = 10605 on 786 pixels. One tick is about 0.074 pixels, so A is short,
  // while B's 100 ticks are about 7.4 pixels.
  ASSERT_EQ(a.pulses.size(), 1u);
  EXPECT_TRUE(a.pulses[0].isShort);
  EXPECT_GE(a.pulses[0].x1 - a.pulses[0].x0, 1.0);
  ASSERT_EQ(a.marks.size(), 1u);
  EXPECT_EQ(a.marks[0].text, "10 ns");
  // The mark sits midway across the pulse's one-pixel width, within a pixel of its start.
  EXPECT_NEAR(a.marks[0].x, d.X(300), 1.0);
  const Lane& b = LaneNamed(d, "B");
  EXPECT_FALSE(b.pulses[0].isShort);
  EXPECT_TRUE(b.marks.empty());

  // Repeated short pulses: a mark on each, the duration on the first.
  const Diagram repeated = Layout(Quiet({{"sourceA", "gen1"},
                                         {"period1", "1us"},
                                         {"durationA", "10ns"},
                                         {"sourceB", "ext1-rise"},
                                         {"delayB", "20us"}}));
  const Lane& r = LaneNamed(repeated, "A");
  // The span is 2205, so a 100-tick period is about 36 pixels and not dense, while each 1-tick
  // pulse is about 0.36 pixels and short.
  ASSERT_GT(r.pulses.size(), 1u);
  ASSERT_EQ(r.marks.size(), r.pulses.size());
  EXPECT_EQ(r.marks[0].text, "10 ns");
  for (std::size_t i = 1; i < r.marks.size(); ++i) EXPECT_EQ(r.marks[i].text, "");

  // Wide enough at this scale: no mark.
  const Diagram wide = Layout(Quiet({{"sourceA", "ext1-rise"}, {"durationA", "10ns"}}));
  // A fit span of kMinSpan, 5 ticks on 786 pixels, makes one tick about 157 pixels wide.
  EXPECT_FALSE(LaneNamed(wide, "A").pulses[0].isShort);
  EXPECT_TRUE(LaneNamed(wide, "A").marks.empty());
}

TEST(DiagramFrame, SmallAndHugeFramesStillGiveAWholeDiagram) {
  const struct {
    int width, height, labelWidth;
  } cases[] = {{10, 30, 150}, {0, 0, 0}, {-5, -5, -5}, {1000000, 1000000, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const Diagram d = Layout(model::PanelDefaults(), Frame{c.width, c.height, c.labelWidth});
    EXPECT_GE(d.axis.right, d.axis.left + 1);
    EXPECT_GE(d.frame.width, 1);
    EXPECT_LE(d.frame.width, 32767);
    EXPECT_LE(d.frame.height, 32767);
    ASSERT_EQ(d.lanes.size(), 6u);
    for (const Lane& lane : d.lanes) EXPECT_GE(lane.bottom - lane.top, kMinLaneHeight);
    // The tick count is at least 2, so the step never exceeds the span and the tick at the
    // window's start is always present.
    EXPECT_FALSE(d.axis.ticks.empty());
  }
}

}  // namespace
}  // namespace ombrix::diagram
