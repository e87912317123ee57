/*
 * Turns a setup into the plain geometry of a timing diagram. PlanOf reads the setup once into a
 * Plan. The Plan holds tick counts for every period, dead time, delay and duration, plus, for each
 * channel, the trigger it takes and whether that trigger fires. LanesOf and ExtentOf derive the
 * lane count and the fit window from the Plan. Layout then clamps the frame, builds the axis with
 * AxisOf, and pushes trigger lanes (generators, then external inputs) before the channel lanes.
 * FirstRepeat and CeilTo keep every repeat loop inside the window, and the text helpers print tick
 * counts exactly with integer arithmetic.
 */
#include "diagram/Geometry.h"

#include <algorithm>
#include <cmath>

namespace ombrix::diagram {
namespace {

using model::Role;

constexpr int kMaxPixels = 32767;  // beyond what any picture or window holds

// The trigger a source index stands for: 0 none, 1..2 an auto generator,
// 3..4 external input 1..2.
int TriggerOf(int source) {
  // Indices 1 and 2 keep their number, 3 and 4 fold to trigger 3, and 5 and 6 to trigger 4, so
  // each external input has two source indices, which IsRise separates. Anything else, including
  // -1 for an invalid choice, gives 0.
  if (source == 1 || source == 2) return source;
  if (source == 3 || source == 4) return 3;
  if (source == 5 || source == 6) return 4;
  return 0;
}

bool IsRise(int source) { return source == 3 || source == 5; }

// The choice a stored number names; -1 when it names none.
int ChoiceIndex(double value, int count) {
  // NaN fails the first test because every comparison with NaN is false, so it gives -1, as a
  // fraction or an out-of-range value does. For example, 2.0 with count 5 gives 2, while 2.5 gives
  // -1.
  if (!(value >= 0 && value < count) || value != std::floor(value)) return -1;
  return static_cast<int>(value);
}

// Defaults of -1 stand for no valid choice, which IsPulse and TriggerOf both treat as no pulse and
// no trigger.
struct Channel {
  int source = -1;
  int output = -1;
  Ticks delay = 0;
  Ticks duration = 1;
  int trigger = 0;   // of its source; 0 when its output takes none
  bool lit = false;  // its trigger fires: it pulses
};

// Arrays count from 0 while the setup counts units from 1. used[0] and used[1] are the generators
// and used[2] and used[3] the external inputs, so used[trigger - 1] lines up with TriggerOf.
struct Plan {
  Channel channels[model::kChannels];
  Ticks period[model::kGenerators] = {};
  bool running[model::kGenerators] = {};
  Ticks dead[model::kInputs] = {};
  bool external[model::kInputs] = {};
  bool used[4] = {};  // triggers 1..4 that some channel takes
};

bool IsPulse(int output) { return output == model::kPulseHigh || output == model::kPulseLow; }

Plan PlanOf(const model::Setup& s) {
  Plan plan;
  for (int g = 1; g <= model::kGenerators; ++g) {
    plan.period[g - 1] = TicksOf(Role::kPeriod, s.Get(Role::kPeriod, g));
    plan.running[g - 1] = s.Get(Role::kEnable, g) != 0;
  }
  for (int i = 1; i <= model::kInputs; ++i) {
    plan.dead[i - 1] = TicksOf(Role::kDead, s.Get(Role::kDead, i));
    plan.external[i - 1] = s.Get(Role::kExternal, i) != 0;
  }
  for (int c = 1; c <= model::kChannels; ++c) {
    Channel& ch = plan.channels[c - 1];
    ch.source = ChoiceIndex(s.Get(Role::kSource, c), static_cast<int>(model::kSources.size()));
    ch.output = ChoiceIndex(s.Get(Role::kOutput, c), static_cast<int>(model::kOutputs.size()));
    ch.delay = TicksOf(Role::kDelay, s.Get(Role::kDelay, c));
    ch.duration = TicksOf(Role::kDuration, s.Get(Role::kDuration, c));
    // A level output carries no trigger: the mode register drops the source.
    ch.trigger = IsPulse(ch.output) ? TriggerOf(ch.source) : 0;
    if (ch.trigger != 0) {
      // used is set even when the trigger does not fire, so a stopped generator or a switched-off
      // input still gets a lane.
      plan.used[ch.trigger - 1] = true;
      // Triggers 1 and 2 look up running by trigger - 1, and 3 and 4 look up external by trigger -
      // 3; a channel is lit only when its trigger's generator runs or its input is switched on.
      ch.lit = ch.trigger <= 2 ? plan.running[ch.trigger - 1] : plan.external[ch.trigger - 3];
    }
  }
  return plan;
}

// The channels' lanes and one for each trigger they use.
int LanesOf(const Plan& plan) {
  // One lane per used trigger plus one per channel. For example, the panel defaults use only
  // generator 1, which gives one more lane than there are channels.
  return static_cast<int>(std::count(std::begin(plan.used), std::end(plan.used), true)) + model::kChannels;
}

// How far the window must reach: every lit channel's first pulse, the dead
// time of every input in use, and the second trigger of a generator whose
// period is not far beyond that.
Ticks ExtentOf(const Plan& plan) {
  // first is the latest end of any lit channel's first pulse. endOn keeps that latest end per
  // generator, so a second trigger adds the generator's own pulses, not every channel's.
  Ticks first = 0;
  Ticks endOn[model::kGenerators] = {};
  for (const Channel& ch : plan.channels) {
    if (!ch.lit) continue;
    const Ticks end = ch.delay + ch.duration;
    first = std::max(first, end);
    // A lit channel always has trigger >= 1, so trigger <= 2 picks a generator.
    if (ch.trigger <= 2) endOn[ch.trigger - 1] = std::max(endOn[ch.trigger - 1], end);
  }
  for (int i = 0; i < model::kInputs; ++i) {
    // An input's dead time widens the window only if some channel takes that input and the input
    // is switched on.
    if (plan.used[2 + i] && plan.external[i]) first = std::max(first, plan.dead[i]);
  }
  Ticks extent = first;
  for (int g = 0; g < model::kGenerators; ++g) {
    const Ticks period = plan.period[g];
    // With the panel defaults, first is 100 (a 1 µs pulse at 0) and the period is 1000. Since 1000
    // > 100 and 1000 <= 20 × 100, extent becomes 1000 + 100 = 1100. Generators with no lit
    // channel, a period no longer than first, or a period beyond 20 × first are skipped.
    if (endOn[g] == 0 || period <= first || period > kShowSecondTriggerFactor * first) continue;
    extent = std::max(extent, period + endOn[g]);
  }
  // When nothing fires, extent is 0, and 100 ticks (1 µs) give the window a size.
  return extent > 0 ? extent : kTicksPerMicrosecond;
}

// The smallest 1, 2 or 5 times a power of ten that is at least `raw`.
Ticks NiceStep(Ticks raw) {
  // For raw 165 the loop tries 1, 2, 5, 10, 20, 50, 100, then 200, and returns 200; a raw of 0 or
  // less returns 1.
  for (Ticks decade = 1;; decade *= 10) {
    for (Ticks m : {1, 2, 5}) {
      if (m * decade >= raw) return m * decade;
    }
  }
}

// The smallest multiple of `step` (> 0) that is at least `time`.
Ticks CeilTo(Ticks time, Ticks step) {
  // Division truncates toward zero, which already rounds a negative quotient up. So CeilTo(-310,
  // 50) gives -300 and CeilTo(310, 50) gives 350.
  const Ticks q = time / step;
  return (q * step < time ? q + 1 : q) * step;
}

// The first k >= 0 for which a repeat at origin + k * period, `length` long,
// still reaches past `from`.
Ticks FirstRepeat(Ticks origin, Ticks period, Ticks length, Ticks from) {
  // Repeat k covers origin + k·period up to that plus length, and reaches past from when k·period
  // >= from − origin − length + 1. With origin 0, period 100, length 50 and from 250, behind is
  // 201, so k = 3, and the pulse 200..250 that ends exactly at from is skipped.
  const Ticks behind = from - origin - length + 1;  // how far the first one must move
  return behind <= 0 ? 0 : CeilTo(behind, period) / period;
}

Axis AxisOf(TimeRange range, const Frame& frame, int lanes, double laneHeight) {
  Axis axis;
  axis.from = range.from;
  axis.span = range.Span();
  axis.unit = UnitFor(axis.span);
  axis.left = frame.labelWidth;
  // Keeps the plot at least one pixel wide when the frame is narrower than the label column plus
  // the right margin.
  axis.right = std::max(axis.left + 1, static_cast<double>(frame.width - kMarginRight));
  axis.top = kMarginTop;
  axis.bottom = axis.top + lanes * laneHeight;
  // About one tick per 100 pixels, 2 to 10 of them.
  const Ticks count = std::clamp<Ticks>(static_cast<Ticks>((axis.right - axis.left) / 100), 2, 10);
  // In the default frame the plot is 936 − 150 = 786 pixels, which gives 7 ticks. A span of 1155
  // then needs steps of at least (1155 + 6) / 7 = 165, which NiceStep raises to 200.
  axis.step = NiceStep((axis.span + count - 1) / count);
  return axis;
}

std::string Digits(int64_t value) { return std::to_string(value); }

}  // namespace

const char* UnitName(Unit unit) {
  switch (unit) {
    case Unit::kNs:
      return "ns";
    case Unit::kUs:
      return "\xc2\xb5s";
    case Unit::kMs:
      return "ms";
    case Unit::kS:
      break;
  }
  return "s";
}

Unit UnitFor(Ticks span) {
  // One tick is 10 ns, so 100 ticks make 1 µs. The thresholds switch units at 1 µs, 1 ms and 1 s
  // of span.
  if (span < kTicksPerMicrosecond) return Unit::kNs;
  if (span < 1000 * kTicksPerMicrosecond) return Unit::kUs;
  if (span < 1000000 * kTicksPerMicrosecond) return Unit::kMs;
  return Unit::kS;
}

std::string NumberIn(Ticks ticks, Unit unit) {
  int decimals = 0;  // of the unit, counted in nanoseconds
  switch (unit) {
    case Unit::kNs:
      break;
    case Unit::kUs:
      decimals = 3;
      break;
    case Unit::kMs:
      decimals = 6;
      break;
    case Unit::kS:
      decimals = 9;
      break;
  }
  const bool negative = ticks < 0;
  // Negating in unsigned arithmetic avoids overflowing -ticks for the most negative value. The
  // factor 10 turns ticks into nanoseconds, the unit the decimals count in.
  const uint64_t ns = (negative ? 0 - static_cast<uint64_t>(ticks) : static_cast<uint64_t>(ticks)) * 10;
  uint64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  // For 12345 ticks in µs, ns is 123450 and scale is 1000. The integer part is "123" and the
  // remainder "450" is trimmed to "45", giving "123.45".
  std::string text = std::to_string(ns / scale);
  if (decimals > 0) {
    std::string fraction = std::to_string(ns % scale);
    // Left-padding to the full number of decimals keeps leading zeros. For example, 5 ticks in µs
    // (50 ns) gives a remainder "50" that becomes "050", then "05", so the result reads "0.05".
    fraction.insert(0, static_cast<std::size_t>(decimals) - fraction.size(), '0');
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) text += "." + fraction;
  }
  return negative && text != "0" ? "-" + text : text;
}

std::string FormatTicks(Ticks ticks) {
  // The unit comes from the magnitude, so a negative time gets the same unit as its positive
  // counterpart.
  const Unit unit = UnitFor(ticks < 0 ? -ticks : ticks);
  return NumberIn(ticks, unit) + " " + UnitName(unit);
}

Ticks TicksOf(Role role, double microseconds) {
  // The limits and default of the role's unit 1 serve every unit of that role here.
  const model::Parameter& p = model::ParameterAt(model::IndexOf(role, 1));
  const double value = std::isnan(microseconds) ? p.def : std::clamp(microseconds, p.min, p.max);
  // Period and duration registers count from 0: one tick more than they hold.
  const bool fromZero = role == Role::kPeriod || role == Role::kDuration;
  // For example, a 0.01 µs period comes out as 2 ticks and a 0 µs duration as 1 tick, as the tests
  // expect.
  return static_cast<Ticks>(model::TimeToRegister(role, value)) + (fromZero ? 1 : 0);
}

double Diagram::X(Ticks time) const {
  // Maps from to left and from + span to right linearly. Every axis Layout builds has a positive
  // span, since a fit window is at least kMinSpan and a chosen window has to > from.
  return axis.left +
         (axis.right - axis.left) * static_cast<double>(time - axis.from) / static_cast<double>(axis.span);
}

int LaneCount(const model::Setup& setup) { return LanesOf(PlanOf(setup)); }

// Six lanes give 10 + 6 × 46 + 34 = 320 pixels.
int PreferredHeight(int lanes) { return kMarginTop + lanes * kLaneHeight + kAxisHeight; }

TimeRange FitRange(const model::Setup& setup) {
  const Ticks extent = ExtentOf(PlanOf(setup));
  // The margin rounds up: an extent of 1100 adds (5500 + 99) / 100 = 55, giving 0..1155; the
  // fallback of 100 adds 5, giving 105.
  return {0, std::max(kMinSpan, extent + (extent * kSpanMarginPercent + 99) / 100)};
}

Diagram Layout(const model::Setup& setup, Frame frame, TimeRange range) {
  const Plan plan = PlanOf(setup);
  const int lanes = LanesOf(plan);
  // Width is clamped first so that labelWidth can be clamped against it; a height of 0 or less
  // asks for PreferredHeight.
  frame.width = std::clamp(frame.width, 1, kMaxPixels);
  frame.labelWidth = std::clamp(frame.labelWidth, 0, frame.width);
  frame.height = frame.height <= 0 ? PreferredHeight(lanes) : std::min(frame.height, kMaxPixels);
  // A frame 30 pixels high with six lanes leaves a negative share per lane, so each lane gets 20
  // pixels.
  const double laneHeight =
      std::max(static_cast<double>(kMinLaneHeight),
               static_cast<double>(frame.height - kMarginTop - kAxisHeight) / static_cast<double>(lanes));

  if (range.Fit()) range = FitRange(setup);
  const Ticks from = range.from, to = range.to;

  Diagram d;
  d.frame = frame;
  d.axis = AxisOf(range, frame, lanes, laneHeight);
  // Ticks start at the first multiple of step inside the window and include to when it falls on a
  // multiple. For a window starting at 999999500 with step 200, the first tick is 999999600.
  for (Ticks t = CeilTo(from, d.axis.step); t <= to; t += d.axis.step)
    d.axis.ticks.push_back({t, d.X(t), NumberIn(t, d.axis.unit)});
  const double pixelsPerTick = (d.axis.right - d.axis.left) / static_cast<double>(range.Span());
  // True when consecutive repeats would fall under kMinRepeatPixels apart. For example, a 2-tick
  // period in a window of about 105000 ticks on 786 pixels is far below one pixel.
  const auto dense = [&](Ticks period) {
    return static_cast<double>(period) * pixelsPerTick < kMinRepeatPixels;
  };
  // A time's column, held inside the plot.
  const auto clippedX = [&](Ticks time) { return std::clamp(d.X(time), d.axis.left, d.axis.right); };
  const auto inside = [&](Ticks time) { return time >= from && time <= to; };

  // A lane's rows come from how many lanes are already in d.lanes, so each lane must be pushed
  // before the next is made.
  const auto newLane = [&](LaneKind kind, int unit, std::string name) {
    Lane lane;
    lane.kind = kind;
    lane.unit = unit;
    lane.name = std::move(name);
    lane.top = d.axis.top + laneHeight * static_cast<double>(d.lanes.size());
    lane.bottom = lane.top + laneHeight;
    // The two signal levels sit at 40 % and 85 % of the lane's height, which keeps high above low
    // and both inside the lane.
    lane.high = lane.top + 0.4 * laneHeight;
    lane.low = lane.top + 0.85 * laneHeight;
    return lane;
  };

  // ---- Trigger lanes ----
  for (int g = 1; g <= model::kGenerators; ++g) {
    // Only generators that some pulse channel takes get a lane. The period note is replaced by
    // "stopped" when the generator does not run.
    if (!plan.used[g - 1]) continue;
    Lane lane = newLane(LaneKind::kGenerator, g, "Auto " + Digits(g));
    const Ticks period = plan.period[g - 1];
    lane.note = "period " + FormatTicks(period);
    if (!plan.running[g - 1]) {
      lane.grey = true;
      lane.note = "stopped";
    } else if (dense(period)) {
      // A dense generator shows one event at 0 and a band to the right edge, rather than an event
      // per period; the band appears only when the window reaches past 0.
      if (inside(0)) lane.events.push_back({0, d.X(0)});
      lane.hasTrain = to > 0;
      if (lane.hasTrain) lane.train = {clippedX(0), d.axis.right, "every " + FormatTicks(period)};
    } else {
      // With length 1, FirstRepeat gives the first k with k·period >= from, so every event lies
      // inside the window. For a window 40..60 and period 2, the events are 40, 42, …, 60.
      for (Ticks t = FirstRepeat(0, period, 1, from) * period; t <= to; t += period)
        lane.events.push_back({t, d.X(t)});
    }
    d.lanes.push_back(std::move(lane));
  }
  for (int i = 1; i <= model::kInputs; ++i) {
    if (!plan.used[2 + i - 1]) continue;
    Lane lane = newLane(LaneKind::kExternal, i, "Ext " + Digits(i));
    for (const Channel& ch : plan.channels) {
      // Both flags are set when channels take both edges of the same input.
      if (ch.trigger != 2 + i) continue;
      (IsRise(ch.source) ? lane.rise : lane.fall) = true;
    }
    const Ticks dead = plan.dead[i - 1];
    if (!plan.external[i - 1]) {
      lane.grey = true;
      lane.note = "not used (off)";
    } else {
      if (inside(0)) lane.events.push_back({0, d.X(0)});
      lane.note = dead > 0 ? "dead time " + FormatTicks(dead) : "no dead time";
      // The dead band is clipped to the plot, so a window that begins inside the dead time starts
      // the band at the left edge.
      lane.deadX0 = clippedX(0);
      lane.deadX1 = dead > 0 ? clippedX(dead) : lane.deadX0;
    }
    d.lanes.push_back(std::move(lane));
  }

  // ---- Channel lanes ----
  for (int c = 1; c <= model::kChannels; ++c) {
    const Channel& ch = plan.channels[c - 1];
    Lane lane = newLane(LaneKind::kChannel, c, std::string(1, model::ChannelLetter(c)));
    const std::string output = ch.output >= 0
                                   ? std::string(model::kOutputs[static_cast<std::size_t>(ch.output)].label)
                                   : "no output form";
    if (IsPulse(ch.output)) {
      const std::string source = ch.source >= 0
                                     ? std::string(model::kSources[static_cast<std::size_t>(ch.source)].label)
                                     : "no source";
      lane.note = source + ", " + output;
    } else {
      lane.note = output;
    }
    // Rest is high for Pulse Low and Level High and low for every other output, including an
    // invalid one.
    lane.restHigh = ch.output == model::kPulseLow || ch.output == model::kLevelHigh;
    // A pulse output is grey when its trigger does not fire; a level output is grey only when its
    // output choice is invalid.
    lane.grey = IsPulse(ch.output) ? !ch.lit : ch.output < 0;

    std::vector<std::pair<Ticks, Ticks>> spans;  // start, end
    if (ch.lit && ch.trigger <= 2) {
      const Ticks period = plan.period[ch.trigger - 1];
      // For example, with period 100, duration 100 and delay 50 in a fit window ending at 158,
      // this gives one span 50..258, which clipping cuts at the right edge.
      if (ch.duration >= period) {
        // Each pulse runs into the next: from its first start on, the output
        // stays away from rest beyond the window.
        spans.push_back({ch.delay, std::max(ch.delay, to) + ch.duration});
      } else if (dense(period)) {
        // A dense channel gets a band from its first delay to the right edge and no separate
        // pulses.
        lane.hasTrain = ch.delay < to;
        if (lane.hasTrain)
          lane.train = {clippedX(ch.delay), d.axis.right,
                        FormatTicks(ch.duration) + " every " + FormatTicks(period)};
      } else {
        // Starts at the delay plus the first repeat that reaches past from. It stops before to,
        // since a pulse starting at to would be skipped below anyway.
        for (Ticks t = ch.delay + FirstRepeat(ch.delay, period, ch.duration, from) * period; t < to;
             t += period)
          spans.push_back({t, t + ch.duration});
      }
    } else if (ch.lit) {
      // An external trigger fires once, at its edge at time 0, so there is a single pulse.
      spans.push_back({ch.delay, ch.delay + ch.duration});
    }
    for (const auto& [start, end] : spans) {
      if (end <= from || start >= to) continue;  // outside the window
      Pulse pulse{start, end, clippedX(start), clippedX(end), false};
      // Shortness is measured on the unclipped width, so a pulse cut by the window edge keeps the
      // mark its true width calls for.
      pulse.isShort = d.X(end) - d.X(start) < kShortPulsePixels;
      pulse.x1 = std::max(pulse.x1, pulse.x0 + 1);
      if (pulse.isShort) {
        // Only the lane's first mark carries the duration text; every later mark has empty text.
        lane.marks.push_back({(pulse.x0 + pulse.x1) / 2, lane.marks.empty() ? FormatTicks(end - start) : ""});
      }
      lane.pulses.push_back(pulse);
    }
    d.lanes.push_back(std::move(lane));
  }
  return d;
}

}  // namespace ombrix::diagram
