// The module itself: RenderSetupToFile behind one C entry point, so that
// nothing of Qt or C++ exceptions crosses into the program.
#include "cli/DiagramModule.h"

#include <cstdio>
#include <exception>

#include "diagram/DiagramFile.h"

extern "C" __attribute__((visibility("default"))) int ombrixctl_render_diagram(
    const ombrix::model::Setup* setup, const char* path, int64_t from, int64_t to, char* error,
    std::size_t errorSize) {
  std::string why;
  try {
    if (ombrix::diagram::RenderSetupToFile(*setup, path, 0, 0, {from, to}, &why)) return 1;
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "the drawing failed";
  }
  if (errorSize > 0) std::snprintf(error, errorSize, "%s", why.c_str());
  return 0;
}
