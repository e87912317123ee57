#include <dlfcn.h>

#include <vector>

#include "cli/DiagramModule.h"
#include "model/PanelSettings.h"

namespace ombrix::cli {
namespace {

// Where the module may be: relative to the running program first (the
// build tree and an installed tree both keep it in <libdir>/ombrix beside
// <bindir>, and a tree unpacked elsewhere still finds its own), then where
// this build installs it.
std::vector<std::string> Candidates() {
  std::vector<std::string> paths;
  const std::string self = model::ExecutablePath();
  const std::size_t slash = self.find_last_of('/');
  if (slash != std::string::npos) paths.push_back(self.substr(0, slash + 1) + OMBRIX_DIAGRAM_MODULE_FROM_BIN);
  paths.push_back(OMBRIX_DIAGRAM_MODULE);
  return paths;
}

}  // namespace

bool RenderDiagram(const model::Setup& setup, const std::string& path, int64_t from, int64_t to,
                   std::string* error, bool* unavailable) {
  *unavailable = false;
  void* module = nullptr;
  std::string why;
  for (const std::string& candidate : Candidates()) {
    module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module != nullptr) break;
    if (why.empty()) why = dlerror();
  }
  const auto render =
      module ? reinterpret_cast<RenderDiagramFunction>(dlsym(module, kRenderDiagramSymbol)) : nullptr;
  if (render == nullptr) {
    *unavailable = true;
    *error = "the timing diagram module cannot be loaded (" + (module ? std::string(dlerror()) : why) + ")";
    return false;
  }
  char text[512] = {};
  // The module stays loaded until the program ends: Qt's libraries do not
  // take being unloaded while their statics live.
  if (render(&setup, path.c_str(), from, to, text, sizeof text) == 1) return true;
  *error = text;
  return false;
}

}  // namespace ombrix::cli
