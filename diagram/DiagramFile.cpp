/*
 * Writes a setup's timing diagram to a file. The name's extension picks PNG or SVG; then the size
 * and the setup are validated, a Qt GUI application is ensured, the diagram is drawn into an
 * in-memory buffer, and ReplaceFile writes the bytes. PNG goes through RenderImage, while SVG lays
 * the diagram out with LayoutFor and paints it with Paint onto a QSvgGenerator. Every failure
 * returns false with a reason written to *error, or to a discarded string when error is null.
 */
#include "diagram/DiagramFile.h"

#include <QBuffer>
#include <QByteArray>
#include <QGuiApplication>
#include <QPainter>
#include <QSvgGenerator>

#include <cctype>
#include <exception>
#include <memory>
#include <optional>

#include "diagram/Painter.h"
#include "model/text/FileIo.h"

namespace ombrix::diagram {
namespace {

enum class Type { kPng, kSvg };

// Searches for the last '.' or '/', so a dot in a directory name ("a.b/file") does not count as an
// extension. The extension is lowercased first, so "X.PNG" is PNG.
std::optional<Type> TypeOf(const std::string& path) {
  const std::size_t dot = path.find_last_of("./");
  if (dot == std::string::npos || path[dot] != '.') return std::nullopt;
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "png") return Type::kPng;
  if (ext == "svg") return Type::kSvg;
  return std::nullopt;
}

// Encodes into memory; the caller reports an empty result as a drawing failure.
QByteArray Png(const model::Setup& setup, QSize size, TimeRange range) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  RenderImage(setup, size, range).save(&buffer, "PNG");
  return bytes;
}

// The SVG's size and view box come from the laid-out frame rather than from `size`.
QByteArray Svg(const model::Setup& setup, QSize size, TimeRange range) {
  const Diagram diagram = LayoutFor(setup, size, range);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QSvgGenerator svg;
  svg.setOutputDevice(&buffer);
  svg.setSize(QSize(diagram.frame.width, diagram.frame.height));
  svg.setViewBox(QRect(0, 0, diagram.frame.width, diagram.frame.height));
  svg.setTitle(QStringLiteral("Ombrix-5 timing diagram"));
  svg.setDescription(QStringLiteral("The output channels A to E and the triggers they use"));
  QPainter painter(&svg);
  Paint(painter, diagram);
  // Ends painting before `bytes` is returned, so that the generator has finished writing into the
  // buffer.
  painter.end();
  return bytes;
}

}  // namespace

bool RenderSetupToFile(const model::Setup& setup, const std::string& path, int width, int height,
                       TimeRange range, std::string* error) {
  std::string ignored;
  // A null `error` still gets a target, so later steps can assign `why` unconditionally.
  std::string& why = error ? *error : ignored;
  const std::optional<Type> type = TypeOf(path);
  if (!type) {
    why = path + ": the diagram is written as PNG or SVG: name the file *.png or *.svg";
    return false;
  }
  // Negative sizes are refused, and 0 is allowed. This check runs before Validate, so a bad size
  // is reported even for a valid setup.
  if (width < 0 || width > kMaxFileWidth || height < 0 || height > kMaxFileWidth) {
    why = "the diagram's size must lie within 0.." + std::to_string(kMaxFileWidth) + " pixels";
    return false;
  }
  const std::string invalid = model::Validate(setup);
  if (!invalid.empty()) {
    why = invalid;
    return false;
  }

  // Fonts need Qt's GUI part: borrow the program's, or make one for this
  // call that needs no display.
  // (Its arguments outlive it.)
  int argc = 3;
  // QGuiApplication takes argc by reference and keeps argv; because they are declared before
  // `own`, both are destroyed after it. "-platform offscreen" selects the platform whatever the
  // environment says.
  char arg0[] = "ombrix-diagram", arg1[] = "-platform", arg2[] = "offscreen";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  std::unique_ptr<QGuiApplication> own;
  // Only one Qt application object can exist: an existing QGuiApplication is used as it is, and a
  // core-only one cannot gain the GUI part, so that case fails.
  if (QCoreApplication::instance() == nullptr) {
    own = std::make_unique<QGuiApplication>(argc, argv);
  } else if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
    why = "the diagram needs a QGuiApplication, and this program runs a QCoreApplication";
    return false;
  }

  const QSize size(width, height);
  // Drawing runs while `own`, if one was made, is alive; it is destroyed only when the function
  // returns.
  const QByteArray bytes = *type == Type::kPng ? Png(setup, size, range) : Svg(setup, size, range);
  if (bytes.isEmpty()) {
    why = "Cannot draw the diagram for " + path;
    return false;
  }
  try {
    // ReplaceFile reports failure by throwing, and the exception's message becomes the returned
    // reason.
    model::text::ReplaceFile(path,
                             std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  } catch (const std::exception& e) {
    why = e.what();
    return false;
  }
  return true;
}

}  // namespace ombrix::diagram
