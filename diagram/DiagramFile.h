// The timing diagram of a setup written to a PNG or SVG file, for programs
// without a window (the command line) as well as for the panel.
//
// What a caller must do: nothing, when the program has no Qt application
// object: the call makes a temporary QGuiApplication on Qt's "offscreen"
// platform for its own length, so no display is needed whatever
// QT_QPA_PLATFORM says. A program that has a QGuiApplication (or
// QApplication) already must call it from that application's thread. A
// program that has only a QCoreApplication gets an error: fonts need the
// GUI part.
#pragma once

#include <string>

#include "diagram/Geometry.h"
#include "model/Setup.h"

namespace ombrix::diagram {

inline constexpr int kMaxFileWidth = 16384;  // pixels, also for the height

// Draws `setup` and writes it to `path`: PNG when the name ends in ".png",
// SVG when it ends in ".svg" (any case). `width` pixels wide (0: the default
// width) and `height` high (0: as high as its lanes need). The file is
// replaced atomically: a failed write leaves an old file whole.
// On failure returns false and sets *error: the setup's first invalid value
// ("delayB: 20000000 us is above 10000000 us"), a name with another ending,
// a size outside 0..kMaxFileWidth, or why the file could not be written
// ("Cannot create file <path>: <reason>").
// `range` is the window of time drawn (empty: the whole diagram).
bool RenderSetupToFile(const model::Setup& setup, const std::string& path, int width, int height,
                       TimeRange range, std::string* error);
inline bool RenderSetupToFile(const model::Setup& setup, const std::string& path, int width, int height,
                              std::string* error) {
  return RenderSetupToFile(setup, path, width, height, TimeRange(), error);
}
inline bool RenderSetupToFile(const model::Setup& setup, const std::string& path, std::string* error) {
  return RenderSetupToFile(setup, path, 0, 0, error);
}

}  // namespace ombrix::diagram
