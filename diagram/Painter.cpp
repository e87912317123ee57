/*
 * Turns a laid-out Diagram into pixels with QPainter, and sizes the name column before layout.
 * LayoutFor lays out once, measures the widest lane name or note, and lays out again only when
 * that changes the label width. Paint fills the background, shades non-channel lanes and draws the
 * grid. Then, lane by lane, it draws a separator, the names and either the channel waveform or the
 * trigger arrows, and finally the axis. RenderImage chains the two onto an RGB32 image, and every
 * colour is derived from the lane's grey flag, kind and unit.
 */
#include "diagram/Painter.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPolygon>

#include <algorithm>
#include <cmath>

namespace ombrix::diagram {
namespace {

constexpr int kFontPixels = 11;
constexpr int kNamePad = 8;  // left of the names, and between a note and the plot
// Bounds for the name column width chosen in LayoutFor; the upper bound is further limited to a
// third of the frame width.
constexpr int kMinLabelWidth = 110;
constexpr int kMaxLabelWidth = 240;

QString Text(const std::string& text) {
  // The length comes from the std::string rather than a terminator, so the whole byte range is
  // converted.
  return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// Rounds half away from zero: 2.5 gives 3, -2.5 gives -3.
int Px(double x) { return static_cast<int>(std::lround(x)); }

QFont BoldFont() {
  QFont font = DiagramFont();
  font.setBold(true);
  return font;
}

QFont SmallFont() {
  QFont font = DiagramFont();
  font.setPixelSize(kFontPixels - 1);
  return font;
}

// Draws a vertical shaft from `from` to `to` with the head at `to`; the head lines point back
// toward `from`. For example, from=50 and to=20 gives head lines ending at (x±3, 24).
void DrawArrow(QPainter& p, int x, int from, int to) {
  p.drawLine(x, from, x, to);
  const int head = to < from ? 4 : -4;
  p.drawLine(x, to, x - 3, to + head);
  p.drawLine(x, to, x + 3, to + head);
}

void DrawGrid(QPainter& p, const Diagram& d) {
  p.setPen(QPen(QColor(232, 232, 232), 1));
  // Drawn before the lanes, so waveforms and fills paint over the grid lines.
  for (const Tick& tick : d.axis.ticks) p.drawLine(Px(tick.x), Px(d.axis.top), Px(tick.x), Px(d.axis.bottom));
}

void DrawAxis(QPainter& p, const Diagram& d) {
  const Axis& a = d.axis;
  const int y = Px(a.bottom);
  p.setPen(QPen(QColor(90, 90, 90), 1));
  p.drawLine(Px(a.left), y, Px(a.right), y);
  p.setFont(DiagramFont());
  const QFontMetrics fm(p.font());
  for (const Tick& tick : a.ticks) {
    p.drawLine(Px(tick.x), y, Px(tick.x), y + 4);
    const QString label = Text(tick.label);
    const int w = fm.horizontalAdvance(label);
    // Centred under the tick; the baseline is ascent plus 6 px below the axis, so the glyph tops
    // sit 6 px under it.
    p.drawText(Px(tick.x) - w / 2, y + 6 + fm.ascent(), label);
  }
  // The unit where the names are, on the row of the numbers.
  const QString unit = QStringLiteral("time (%1)").arg(QString::fromUtf8(UnitName(a.unit)));
  // The box runs from x=0 to the plot's left edge minus the pad, and the text is right-aligned, so
  // the unit ends just left of the plot; max(0) keeps the width from going negative.
  p.drawText(QRect(0, y + 6, std::max(0, Px(a.left) - kNamePad), fm.height()), Qt::AlignRight | Qt::AlignTop,
             unit);
}

void DrawNames(QPainter& p, const Lane& lane, int labelWidth) {
  // Text may use the column minus a pad on each side; longer text is elided with a trailing
  // ellipsis.
  const int width = std::max(0, labelWidth - 2 * kNamePad);
  const QColor ink = lane.grey ? GreyColor() : QColor(30, 30, 30);
  p.setPen(ink);
  p.setFont(BoldFont());
  const QFontMetrics bold(p.font());
  const int nameBase = Px(lane.top) + 4 + bold.ascent();
  p.drawText(kNamePad, nameBase, bold.elidedText(Text(lane.name), Qt::ElideRight, width));
  p.setFont(SmallFont());
  const QFontMetrics small(p.font());
  p.setPen(lane.grey ? GreyColor() : QColor(100, 100, 100));
  p.drawText(kNamePad, nameBase + 2 + small.ascent(),
             small.elidedText(Text(lane.note), Qt::ElideRight, width));
}

void DrawTrain(QPainter& p, const Lane& lane) {
  const QColor color = LineColor(lane);
  // The band spans the train's x0..x1 horizontally and the lane's high..low levels vertically.
  const QRect band(QPoint(Px(lane.train.x0), Px(lane.high)), QPoint(Px(lane.train.x1), Px(lane.low)));
  p.fillRect(band, FillColor(lane));
  // The hatch goes over the solid fill, so both show.
  p.fillRect(band, QBrush(color, Qt::BDiagPattern));
  p.setPen(QPen(color, 1));
  p.drawRect(band);
  p.setFont(SmallFont());
  p.drawText(band.left() + 4, Px(lane.high) - 3, Text(lane.train.text));
}

void DrawChannel(QPainter& p, const Lane& lane, const Axis& axis) {
  const QColor color = LineColor(lane);
  const int left = Px(axis.left), right = Px(axis.right);
  const int high = Px(lane.high), low = Px(lane.low);
  // `rest` is the level held outside pulses and `away` the opposite one.
  const int rest = lane.restHigh ? high : low;
  const int away = lane.restHigh ? low : high;

  // The fill marks where the output is high: under the pulses, or under the
  // rest level outside them for an inverted output.
  const QColor fill = FillColor(lane);
  // For an inverted lane, `from` is the end of the previous pulse, so each gap between pulses gets
  // filled.
  int from = left;
  for (const Pulse& pulse : lane.pulses) {
    // At least 1 px wide, so a pulse that rounds to zero width still has two edges.
    const int x0 = Px(pulse.x0), x1 = std::max(Px(pulse.x1), x0 + 1);
    if (lane.restHigh) {
      // With left=100 and pulses at 150–200 and 300–350, this fills 100–150 and 200–300, and the
      // line after the loop fills 350–right.
      if (x0 > from) p.fillRect(QRect(from, high, x0 - from, low - high), fill);
      from = x1;
    } else {
      p.fillRect(QRect(x0, high, x1 - x0, low - high), fill);
    }
  }
  if (lane.restHigh && right > from) p.fillRect(QRect(from, high, right - from, low - high), fill);

  // A pulse cut by the window's edge has no edge there: the line leaves or
  // enters the plot away from rest.
  const Ticks end = axis.from + axis.span;
  QPolygon line;
  // Starts at `away` when the first pulse began before the window.
  line << QPoint(left, !lane.pulses.empty() && lane.pulses.front().start < axis.from ? away : rest);
  for (const Pulse& pulse : lane.pulses) {
    const int x0 = Px(pulse.x0), x1 = std::max(Px(pulse.x1), x0 + 1);
    // Rising and falling edges are only added when they fall inside the window; otherwise the line
    // just continues at `away`.
    if (pulse.start >= axis.from) line << QPoint(x0, rest) << QPoint(x0, away);
    line << QPoint(x1, away);
    if (pulse.end <= end) line << QPoint(x1, rest);
  }
  if (lane.pulses.empty() || lane.pulses.back().end <= end) line << QPoint(right, rest);
  QPen pen(color, 2);
  // Miter joins keep the pulse corners square at 2 px width.
  pen.setJoinStyle(Qt::MiterJoin);
  if (lane.grey) pen.setStyle(Qt::DashLine);
  p.setPen(pen);
  p.drawPolyline(line);

  if (lane.hasTrain) DrawTrain(p, lane);

  // A pulse too short to see: a mark above it, the first with its duration.
  p.setFont(SmallFont());
  const QFontMetrics fm(p.font());
  for (const Mark& mark : lane.marks) {
    const int x = Px(mark.x);
    // The tip sits 3 px above the high level; the triangle is 8 px wide, 7 px tall and points
    // down.
    const int tip = high - 3;
    const QPolygon triangle({QPoint(x - 4, tip - 7), QPoint(x + 4, tip - 7), QPoint(x, tip)});
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPolygon(triangle);
    p.setBrush(Qt::NoBrush);
    if (!mark.text.empty()) {
      p.setPen(color);
      const QString text = Text(mark.text);
      // Beside the mark, on the side where it fits.
      const int w = fm.horizontalAdvance(text);
      // With right=950 and w=40, a mark at x=900 puts its text at 906 (946 ≤ 950), while a mark at
      // x=920 puts it at 874.
      const int tx = x + 6 + w <= right ? x + 6 : x - 6 - w;
      p.drawText(tx, tip - 1, text);
    }
  }

  // Durations that fit inside their pulse are written in it.
  p.setPen(lane.grey ? GreyColor() : color.darker(140));
  for (const Pulse& pulse : lane.pulses) {
    // Short pulses are skipped here; their duration is written beside their mark instead.
    if (pulse.isShort) continue;
    const QString text = Text(FormatTicks(pulse.end - pulse.start));
    const int w = fm.horizontalAdvance(text);
    // Skipped when the pulse is cut by either window edge or is narrower than the text plus 4 px
    // on each side.
    if (pulse.start < axis.from || pulse.end > axis.from + axis.span || Px(pulse.x1) - Px(pulse.x0) < w + 8)
      continue;
    p.drawText(Px((pulse.x0 + pulse.x1) / 2) - w / 2, high - 3, text);
  }
}

void DrawTrigger(QPainter& p, const Lane& lane, const Axis& axis) {
  const QColor color = LineColor(lane);
  const int left = Px(axis.left), right = Px(axis.right);
  const int high = Px(lane.high), low = Px(lane.low);

  // The dead band is drawn only when it has positive width.
  if (lane.deadX1 > lane.deadX0) {
    const QRect band(QPoint(Px(lane.deadX0), high), QPoint(Px(lane.deadX1), low));
    p.fillRect(band, QColor(240, 240, 240));
    // Hatched; the lane's note tells its length.
    p.fillRect(band, QBrush(QColor(190, 190, 190), Qt::FDiagPattern));
  }

  QPen base(color, 1);
  if (lane.grey) base.setStyle(Qt::DashLine);
  p.setPen(base);
  p.drawLine(left, low, right, low);

  p.setPen(QPen(color, 2));
  for (const Event& event : lane.events) {
    const int x = Px(event.x);
    // An external lane that triggers on fall only gets a down arrow; other lanes get an up arrow,
    // and external lanes with fall also get a down arrow on top of it.
    if (lane.kind == LaneKind::kExternal && lane.fall && !lane.rise) {
      DrawArrow(p, x, high, low);
    } else {
      DrawArrow(p, x, low, high);
      if (lane.kind == LaneKind::kExternal && lane.fall) DrawArrow(p, x, high, low);
    }
  }
  if (lane.kind == LaneKind::kExternal && !lane.events.empty()) {
    // The label is chosen from the flags; when neither rise nor fall is set, the last branch
    // writes "fall".
    const QString edges = lane.rise && lane.fall ? QStringLiteral("rise / fall")
                          : lane.rise            ? QStringLiteral("rise")
                                                 : QStringLiteral("fall");
    p.setFont(SmallFont());
    p.setPen(color);
    // Written once, beside the first event only.
    p.drawText(Px(lane.events.front().x) + 6, high - 3, edges);
  }
  if (lane.hasTrain) DrawTrain(p, lane);
}

}  // namespace

QColor BackgroundColor() { return QColor(255, 255, 255); }

QColor ChannelColor(int channel) {
  static const QColor kColors[] = {QColor(31, 119, 180), QColor(230, 115, 0), QColor(44, 160, 44),
                                   QColor(214, 39, 40), QColor(148, 103, 189)};
  // Out-of-range channels clamp to the ends of the table: 0 gives the first colour, 9 the fifth.
  return kColors[std::clamp(channel, 1, 5) - 1];
}

QColor TriggerColor() { return QColor(60, 60, 60); }

QColor GreyColor() { return QColor(175, 175, 175); }

QColor LineColor(const Lane& lane) {
  if (lane.grey) return GreyColor();
  // For channel lanes, lane.unit is used as the channel number.
  return lane.kind == LaneKind::kChannel ? ChannelColor(lane.unit) : TriggerColor();
}

QColor FillColor(const Lane& lane) {
  const QColor line = LineColor(lane), back = BackgroundColor();
  const auto blend = [](int over, int under) {
    // Integer blend with rounding: a red of 31 over 255 gives (1860 + 49725 + 127) / 255 = 202.
    return (over * kFillAlpha + under * (255 - kFillAlpha) + 127) / 255;
  };
  return QColor(blend(line.red(), back.red()), blend(line.green(), back.green()),
                blend(line.blue(), back.blue()));
}

QFont DiagramFont() {
  QFont font;
  // The first installed family is used; the style hint covers the case where none is installed.
  font.setFamilies(
      {QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans"), QStringLiteral("Arial")});
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(kFontPixels);
  return font;
}

Diagram LayoutFor(const model::Setup& setup, QSize size, TimeRange range) {
  Frame frame;
  // A non-positive width falls back to kDefaultWidth, and a non-positive height is passed to
  // Layout as 0.
  frame.width = size.width() > 0 ? size.width() : kDefaultWidth;
  frame.height = size.height() > 0 ? size.height() : 0;
  Diagram diagram = Layout(setup, frame, range);
  // The name column as wide as the widest name or note.
  const QFontMetrics bold(BoldFont()), small(SmallFont());
  int widest = 0;
  for (const Lane& lane : diagram.lanes) {
    widest = std::max(widest, bold.horizontalAdvance(Text(lane.name)));
    widest = std::max(widest, small.horizontalAdvance(Text(lane.note)));
  }
  const int labelWidth =
      std::clamp(widest + 2 * kNamePad + kNamePad, kMinLabelWidth, std::min(kMaxLabelWidth, frame.width / 3));
  // A second layout happens only when the measured width differs from what the first layout used.
  if (labelWidth != frame.labelWidth) {
    frame.labelWidth = labelWidth;
    diagram = Layout(setup, frame, range);
  }
  return diagram;
}

void Paint(QPainter& p, const Diagram& d) {
  // The painter's state is restored at the end, so the caller's pen, font and hints come back
  // unchanged.
  p.save();
  // Without antialiasing, lines and fills keep exact colours rather than blended edge pixels.
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setRenderHint(QPainter::TextAntialiasing, true);
  p.fillRect(QRect(0, 0, d.frame.width, d.frame.height), BackgroundColor());
  // Trigger lanes on a light shade, set apart from the channels.
  for (const Lane& lane : d.lanes) {
    if (lane.kind != LaneKind::kChannel)
      p.fillRect(QRect(0, Px(lane.top), d.frame.width, Px(lane.bottom) - Px(lane.top)),
                 QColor(246, 247, 250));
  }
  DrawGrid(p, d);
  for (std::size_t i = 0; i < d.lanes.size(); ++i) {
    const Lane& lane = d.lanes[i];
    // A separator is drawn above every lane except the first.
    if (i > 0) {
      p.setPen(QPen(QColor(220, 220, 220), 1));
      p.drawLine(0, Px(lane.top), d.frame.width, Px(lane.top));
    }
    DrawNames(p, lane, d.frame.labelWidth);
    if (lane.kind == LaneKind::kChannel) {
      DrawChannel(p, lane, d.axis);
    } else {
      DrawTrigger(p, lane, d.axis);
    }
  }
  // The axis is drawn last, over the lanes.
  DrawAxis(p, d);
  p.restore();
}

QImage RenderImage(const model::Setup& setup, QSize size, TimeRange range) {
  const Diagram diagram = LayoutFor(setup, size, range);
  QImage image(diagram.frame.width, diagram.frame.height, QImage::Format_RGB32);
  // Filled before painting; Paint fills the frame rectangle again with the same colour.
  image.fill(BackgroundColor());
  QPainter painter(&image);
  Paint(painter, diagram);
  return image;
}

}  // namespace ombrix::diagram
