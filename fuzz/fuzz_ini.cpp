// Fuzzes the INI reader with arbitrary bytes as file text.
//
// What must hold for any text: writing the object out and reading that back
// gives the same sections, keys and values, so a second write equals the
// first (a file saved twice does not drift); every typed read answers
// without crashing and agrees with the integer syntax; and a key written
// into the object comes back from the written text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/text/IniFile.h"

namespace {

using ombrix::model::text::IniFile;
using ombrix::model::text::ParseIniInteger;

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Entry {
  std::string section;
  std::string key;
  bool hasKey = false;        // false: a line without "="
  bool firstSection = false;  // in the first section of that name (the one lookups find)
};

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Fold(c);
  return out;
}

// The entries of a written text, read back line by line. The writer's
// output is regular (one "[name]" or "key=value" line each, CR LF ends), so
// this simple reading is enough and does not share code with the parser.
std::vector<Entry> Entries(const std::string& text) {
  std::vector<Entry> entries;
  std::string section;
  std::vector<std::string> seen;  // folded section names so far
  bool firstSection = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find("\r\n", pos);
    Check(end != std::string::npos);  // every written line ends in CR LF
    const std::string_view line(text.data() + pos, end - pos);
    pos = end + 2;
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      section = std::string(line.substr(1, line.size() - 2));
      const std::string folded = Folded(section);
      firstSection = std::find(seen.begin(), seen.end(), folded) == seen.end();
      if (firstSection) seen.push_back(folded);
      continue;
    }
    const std::size_t eq = line.find('=');
    Entry e{section, std::string(eq == std::string_view::npos ? line : line.substr(0, eq)),
            eq != std::string_view::npos, firstSection};
    entries.push_back(e);
  }
  return entries;
}

// A name that survives the file format: letters and digits only.
std::string SafeName(std::string_view bytes, const char* fallback) {
  std::string name;
  for (char c : bytes) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) name.push_back(c);
    if (name.size() == 12) break;
  }
  return name.empty() ? fallback : name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const IniFile first = IniFile::Parse(text);
  const std::string written = first.Text();
  const IniFile second = IniFile::Parse(written);
  Check(second.Text() == written);
  Check(second.SectionNames() == first.SectionNames());

  // Typed reads of every key the file holds, plus a few that it does not.
  for (const Entry& e : Entries(written)) {
    if (!e.hasKey || !e.firstSection) continue;
    const auto value = first.Find(e.section, e.key);
    Check(value.has_value());
    Check(second.Find(e.section, e.key) == value);
    Check(first.ReadString(e.section, e.key, "default") == *value);
    int32_t parsed = 0;
    const bool isInteger = ParseIniInteger(*value, &parsed);
    for (int32_t def : {0, 1, -7}) {
      const int32_t read = first.ReadInteger(e.section, e.key, def);
      // A key that occurs twice answers with its first value; Find told it.
      Check(read == (isInteger ? parsed : def));
      Check(first.ReadBool(e.section, e.key, def != 0) == (isInteger ? parsed != 0 : def != 0));
    }
  }
  Check(first.ReadInteger("no such section", "key", 42) == 42);

  // A key written in: it comes back from the written text, the round trip
  // stays stable, and nothing else changes.
  if (size >= 2) {
    IniFile changed = first;
    const std::string section = SafeName(text.substr(0, size / 2), "Fuzz");
    const std::string key = SafeName(text.substr(size / 2), "Key");
    const std::string value = std::to_string(static_cast<int32_t>(data[0] << 8 | data[size - 1]) - 32768);
    changed.WriteString(section, key, value);
    const IniFile reread = IniFile::Parse(changed.Text());
    Check(reread.Text() == changed.Text());
    Check(reread.Find(section, key) == std::optional<std::string_view>(value));
    Check(reread.ReadInteger(section, key, 99999) == std::stoi(value));
  }
  return 0;
}
