// The timing diagram of a setup as plain geometry: which lanes there are,
// where every pulse starts and ends, the time axis with its span, unit and
// ticks, the marks of pulses too short to see and the repeats of the auto
// generators. Everything is in pixels of a picture whose size the caller
// gives, plus the times the pixels stand for, so a table of cases can test
// it; the painter (Painter.h) only draws what is here.
//
// Times follow the instrument: every time is rounded to its 10 ns ticks as
// the instrument rounds it, and values outside their limits are drawn at the
// nearer limit (a NaN at the parameter's default), so any setup gives a
// picture. Time 0 is the trigger event the channels count from: the first
// tick of each running auto generator and one edge of each external input.
//
// The picture shows a window of time: by default ("fit") from 0 to a little
// beyond the last thing worth seeing, or any window a caller asks for (a
// zoom); the axis, the pulses, the repeats and the marks are those of that
// window, and what lies outside it is clipped or left out.
//
// Pure arithmetic and text: no Qt, no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/Setup.h"

namespace ombrix::diagram {

// One tick of the instrument: 10 ns.
using Ticks = int64_t;
inline constexpr Ticks kTicksPerMicrosecond = 100;

// Pixel rules of the picture.
inline constexpr int kDefaultWidth = 960;
inline constexpr int kDefaultLabelWidth = 150;  // the lane names at the left
inline constexpr int kMarginTop = 10;
inline constexpr int kMarginRight = 24;
inline constexpr int kAxisHeight = 34;  // below the lanes: tick labels and the unit
inline constexpr int kLaneHeight = 46;  // what PreferredHeight gives each lane
inline constexpr int kMinLaneHeight = 20;
// A pulse narrower than this many pixels gets a mark above it and its
// duration as text; it is still drawn at least 1 pixel wide.
inline constexpr double kShortPulsePixels = 3.0;
// Repeats closer than this are drawn as one band with their period as text.
inline constexpr double kMinRepeatPixels = 4.0;
// An auto generator whose period is at most this many times the first
// pulses' extent widens the window to its second trigger, so the repeat
// shows; a longer period would squeeze the pulses out of sight.
inline constexpr Ticks kShowSecondTriggerFactor = 20;
// The window shows at least 50 ns, and 5 % beyond the last thing in it.
inline constexpr Ticks kMinSpan = 5;
inline constexpr int kSpanMarginPercent = 5;

enum class Unit { kNs, kUs, kMs, kS };

// "ns", "µs", "ms", "s" (UTF-8).
const char* UnitName(Unit unit);
// The unit the axis uses for a window of `span` ticks: ns below 1 µs, µs
// below 1 ms, ms below 1 s, s from there on.
Unit UnitFor(Ticks span);
// A number of ticks in `unit`, exact, without trailing zeros: 150 ticks in
// µs is "1.5", in ns "1500".
std::string NumberIn(Ticks ticks, Unit unit);
// A time with the unit that suits its own size: "10 ns", "1.5 µs", "2 ms",
// "12.5 s".
std::string FormatTicks(Ticks ticks);

// A time in microseconds as the instrument takes it for `role`: clamped into
// the parameter's limits (NaN: its default) and rounded to whole ticks.
Ticks TicksOf(model::Role role, double microseconds);

// The picture's size and the width of its name column.
struct Frame {
  int width = kDefaultWidth;
  int height = 0;  // 0: PreferredHeight for the lanes
  int labelWidth = kDefaultLabelWidth;
};

// A window of time, from..to; an empty one (to <= from, the default) asks
// for the whole diagram.
struct TimeRange {
  Ticks from = 0;
  Ticks to = 0;
  bool Fit() const { return to <= from; }
  Ticks Span() const { return to - from; }
  bool operator==(const TimeRange& o) const { return from == o.from && to == o.to; }
  bool operator!=(const TimeRange& o) const { return !(*this == o); }
};

struct Tick {
  Ticks time;
  double x;
  std::string label;  // the number in the axis unit
};

struct Axis {
  Ticks from = 0;  // the window: from .. from + span
  Ticks span = 0;
  Unit unit = Unit::kUs;
  Ticks step = 0;  // between ticks
  std::vector<Tick> ticks;
  double left = 0, right = 0;  // the plot's pixel columns for from and from + span
  double top = 0, bottom = 0;  // the plot's pixel rows (lanes); the axis line is at bottom
};

enum class LaneKind { kGenerator, kExternal, kChannel };

// A stretch where a channel leaves its rest level.
struct Pulse {
  Ticks start, end;  // either may lie beyond the window
  double x0, x1;     // clipped to the plot, at least 1 pixel apart
  bool isShort;      // narrower than kShortPulsePixels (unclipped): it has a mark
};

// A short pulse's mark; the lane's first mark carries the duration.
struct Mark {
  double x;
  std::string text;
};

// Repeats too close to draw one by one: a band from x0 to x1.
struct Train {
  double x0 = 0, x1 = 0;
  std::string text;  // "every 20 ns", "10 ns every 20 ns"
};

// One trigger event of a generator or an external input.
struct Event {
  Ticks time;
  double x;
};

struct Lane {
  LaneKind kind = LaneKind::kChannel;
  int unit = 0;                // generator or input 1..2, channel 1..5
  std::string name;            // "Auto 1", "Ext 1", "A"
  std::string note;            // "10 µs period", "Ext 1 Rise, Pulse Low", ...
  bool grey = false;           // produces nothing: no trigger reaches it
  double top = 0, bottom = 0;  // the lane's pixel rows
  double high = 0, low = 0;    // the rows of the signal's two levels

  // Channels: the level between pulses, the pulses away from it, their
  // marks, and the band of repeats too close to draw.
  bool restHigh = false;
  std::vector<Pulse> pulses;
  std::vector<Mark> marks;
  bool hasTrain = false;
  Train train;

  // Trigger lanes: when the trigger fires (generators: every period while
  // that is at least kMinRepeatPixels wide, else the first and a train);
  // external inputs: which edges the channels use, and the dead time after
  // the edge during which the input takes no other.
  std::vector<Event> events;
  bool rise = false, fall = false;
  double deadX0 = 0, deadX1 = 0;  // equal when there is no dead time
};

struct Diagram {
  Frame frame;
  Axis axis;
  std::vector<Lane> lanes;  // trigger lanes first (Auto 1, Auto 2, Ext 1, Ext 2), then A..E

  // The pixel column of a time; times beyond the window fall beyond it.
  double X(Ticks time) const;
};

// How many lanes `setup` gives: its channels and the triggers they use.
int LaneCount(const model::Setup& setup);
// The height that gives every lane kLaneHeight pixels.
int PreferredHeight(int lanes);

// The window "fit" shows for `setup`: from 0 past its first pulses (and a
// generator's second trigger when that is near), with a margin.
TimeRange FitRange(const model::Setup& setup);

// The diagram of `setup` on a picture of `frame`'s size, over `range` (an
// empty one: FitRange). A frame too small for its lanes still gives every
// lane kMinLaneHeight and runs beyond its bottom; a width below the name
// column gives a plot 1 pixel wide.
Diagram Layout(const model::Setup& setup, Frame frame = Frame(), TimeRange range = TimeRange());

}  // namespace ombrix::diagram
