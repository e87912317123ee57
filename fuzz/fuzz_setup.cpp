// Fuzzes the setup-file reader: arbitrary bytes as a setup file's text go
// through the INI parse, SetupFromIni and Validate.
//
// What must hold for any text: every switch reads as 0 or 1 and every choice
// as an index of its list or -1; Validate's verdict agrees with CheckValue of
// each parameter; a valid setup gives the 20 send-all writes and no change
// against itself; and writing the setup out and reading it back is stable:
// the second file equals the first, switches and choices come back equal and
// finite times within the 15 digits the file keeps.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "model/Parameters.h"
#include "model/Setup.h"
#include "model/text/IniFile.h"

namespace {

using ombrix::model::Kind;
using ombrix::model::kParameterCount;
using ombrix::model::ParameterAt;
using ombrix::model::Setup;
using ombrix::model::text::IniFile;

void Check(bool condition) {
  if (!condition) std::abort();
}

std::string FileText(const Setup& setup) {
  IniFile ini;
  ombrix::model::SetupToIni(setup, &ini);
  return ini.Text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Setup first = ombrix::model::SetupFromIni(IniFile::Parse(text));

  bool allValid = true;
  for (int i = 0; i < kParameterCount; ++i) {
    const double v = first[i];
    switch (ParameterAt(i).kind) {
      case Kind::kSwitch:
        Check(v == 0 || v == 1);
        break;
      case Kind::kChoice:
        Check(v == std::floor(v) && v >= -1 && v <= ParameterAt(i).max);
        break;
      case Kind::kTime:
        break;
    }
    allValid = allValid && ombrix::model::CheckValue(i, v).empty();
  }
  const std::string complaint = ombrix::model::Validate(first);
  Check(complaint.empty() == allValid);
  if (allValid) {
    Check(ombrix::model::AllWrites(first).size() == 20);
    Check(ombrix::model::ChangedWrites(first, first).empty());
  }

  // Written out and read back.
  const std::string written = FileText(first);
  const Setup second = ombrix::model::SetupFromIni(IniFile::Parse(written));
  Check(FileText(second) == written);
  for (int i = 0; i < kParameterCount; ++i) {
    const double a = first[i];
    const double b = second[i];
    if (ParameterAt(i).kind != Kind::kTime) {
      Check(a == b);
    } else if (std::isfinite(a)) {
      Check(std::fabs(a - b) <= std::fabs(a) * 1e-14);
    }
  }
  return 0;
}
