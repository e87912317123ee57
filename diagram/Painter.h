// Draws a timing diagram (Geometry.h) with QPainter onto any paint device:
// a widget, a QImage for PNG, a QSvgGenerator for SVG.
//
// Needs a QGuiApplication (fonts); with QT_QPA_PLATFORM=offscreen it needs
// no display. Call from the application's thread.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QSize>

#include "diagram/Geometry.h"

class QPainter;
class QPaintDevice;

namespace ombrix::diagram {

// The colours the diagram uses: one per channel, one for the trigger lanes,
// grey for what produces nothing, and the fill under a signal's high level
// (its line colour at kFillAlpha over the white background).
inline constexpr int kFillAlpha = 60;
QColor BackgroundColor();
QColor ChannelColor(int channel);  // 1 (A) .. 5 (E)
QColor TriggerColor();
QColor GreyColor();
QColor LineColor(const Lane& lane);  // the lane's own colour, grey when it is grey
QColor FillColor(const Lane& lane);  // LineColor blended at kFillAlpha over the background

// The font of the names, notes and tick labels (pixel-sized, so that a
// picture looks the same on every device).
QFont DiagramFont();

// The layout of `setup` on a picture of `size` (an empty height: the
// preferred height for its lanes) over `range` (empty: the whole diagram),
// with a name column wide enough for the lanes' names and notes.
Diagram LayoutFor(const model::Setup& setup, QSize size, TimeRange range = TimeRange());

// Draws `diagram`; the painter's coordinates are the frame's pixels. Fills
// the frame with the background first.
void Paint(QPainter& painter, const Diagram& diagram);

// `setup` drawn on a new image of `size` (an empty height: preferred; an
// empty width: kDefaultWidth) over `range` (empty: the whole diagram).
QImage RenderImage(const model::Setup& setup, QSize size = QSize(), TimeRange range = TimeRange());

}  // namespace ombrix::diagram
