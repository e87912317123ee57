// Fuzzes the names and TXT strings of the mDNS announcements.
//
// Whatever the bytes, an instance name is well-formed UTF-8 without control
// characters, within its byte limit, and fitting it again changes nothing;
// the name after a clash differs from the name before, also fits and ends in
// a counter; every TXT string is well-formed and at most 255 bytes, with
// "txtvers=1" first. Well-formedness is checked here against the table of
// well-formed byte sequences, not the code under test.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "discovery/Services.h"

namespace {

using namespace ombrix::discovery;

void Check(bool condition) {
  if (!condition) std::abort();
}

// The well-formed UTF-8 byte sequences: lead byte range, then the range of
// each continuation byte.
struct Form {
  unsigned char lead[2];
  unsigned char next[3][2];
  int length;
};
constexpr Form kForms[] = {
    {{0xC2, 0xDF}, {{0x80, 0xBF}}, 2},
    {{0xE0, 0xE0}, {{0xA0, 0xBF}, {0x80, 0xBF}}, 3},
    {{0xE1, 0xEC}, {{0x80, 0xBF}, {0x80, 0xBF}}, 3},
    {{0xED, 0xED}, {{0x80, 0x9F}, {0x80, 0xBF}}, 3},
    {{0xEE, 0xEF}, {{0x80, 0xBF}, {0x80, 0xBF}}, 3},
    {{0xF0, 0xF0}, {{0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}, 4},
    {{0xF1, 0xF3}, {{0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}, 4},
    {{0xF4, 0xF4}, {{0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}, 4},
};

bool WellFormed(std::string_view text, bool controlsAllowed) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      if (!controlsAllowed && (lead < 0x20 || lead == 0x7F)) return false;
      ++i;
      continue;
    }
    const Form* form = nullptr;
    for (const Form& f : kForms) {
      if (lead >= f.lead[0] && lead <= f.lead[1]) form = &f;
    }
    if (!form || i + form->length > text.size()) return false;
    for (int k = 1; k < form->length; ++k) {
      const unsigned char c = byte(i + k);
      if (c < form->next[k - 1][0] || c > form->next[k - 1][1]) return false;
    }
    i += form->length;
  }
  return true;
}

void CheckName(const std::string& name, std::size_t limit) {
  Check(name.size() <= limit);
  Check(WellFormed(name, false));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t reserve = size > 0 ? data[0] % (kMaxNameBytes + 2) : 0;

  const std::string fitted = FitName(input, reserve);
  CheckName(fitted, reserve < kMaxNameBytes ? kMaxNameBytes - reserve : 0);
  Check(FitName(fitted, reserve) == fitted);

  const std::string whole = FitName(input);
  CheckName(whole, kMaxNameBytes);
  Check(!whole.empty());
  const std::string next = AlternativeName(whole);
  CheckName(next, kMaxNameBytes);
  Check(next != whole && next.back() == ')');
  Check(AlternativeName(next) != next);

  // The input split in four becomes an identity.
  Identity identity;
  std::string* fields[] = {&identity.manufacturer, &identity.model, &identity.serialNumber,
                           &identity.firmwareVersion};
  for (std::size_t i = 0; i < size; ++i) *fields[i % 4] += input[i];
  const std::vector<std::string> txt = TxtRecords(identity);
  Check(txt.size() == 5 && txt[0] == "txtvers=1");
  for (const std::string& text : txt) {
    Check(text.size() <= kMaxTxtBytes);
    Check(WellFormed(text, false));
  }

  Offer offer{
      input, {identity, identity}, static_cast<uint16_t>(size > 1 ? data[1] << 8 : 5025), 111, std::nullopt};
  for (const Service& service : ServicesFor(offer)) {
    CheckName(service.name, kMaxNameBytes);
    Check(service.port != 0);
  }
  return 0;
}
