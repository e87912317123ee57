// The module itself: RenderSetupToFile behind one C entry point, so that
// nothing of Qt or C++ exceptions crosses into the program.
#include "cli/DiagramModule.h"

#include <stdlib.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "diagram/DiagramFile.h"

namespace {

// Qt's GUI part asks for the user's runtime folder when it starts; without
// XDG_RUNTIME_DIR it warns on standard error and makes /tmp/runtime-<user>,
// which it leaves behind. Drawing a file needs nothing kept there, so a
// private folder (mode 0700, as Qt wants it) stands in for the length of the
// drawing and goes with it. A runtime folder the user has is left alone.
class StandInRuntimeFolder {
 public:
  StandInRuntimeFolder() {
    const char* given = std::getenv(kVariable);
    if (given != nullptr && given[0] != '\0') return;
    wasEmpty_ = given != nullptr;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/ombrixctl-XXXXXX";
    // Without one Qt makes its own, and says so.
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    ::setenv(kVariable, path_.c_str(), 1);
  }
  ~StandInRuntimeFolder() {
    if (path_.empty()) return;
    if (wasEmpty_) {
      ::setenv(kVariable, "", 1);
    } else {
      ::unsetenv(kVariable);
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  StandInRuntimeFolder(const StandInRuntimeFolder&) = delete;
  StandInRuntimeFolder& operator=(const StandInRuntimeFolder&) = delete;

 private:
  static constexpr char kVariable[] = "XDG_RUNTIME_DIR";
  std::string path_;
  bool wasEmpty_ = false;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int ombrixctl_render_diagram(
    const ombrix::model::Setup* setup, const char* path, int64_t from, int64_t to, char* error,
    std::size_t errorSize) {
  std::string why;
  try {
    const StandInRuntimeFolder runtime;
    if (ombrix::diagram::RenderSetupToFile(*setup, path, 0, 0, {from, to}, &why)) return 1;
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "the drawing failed";
  }
  if (errorSize > 0) std::snprintf(error, errorSize, "%s", why.c_str());
  return 0;
}
