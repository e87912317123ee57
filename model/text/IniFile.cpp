/*
 * Parses INI text into sections whose names and lines are appended to one shared buffer and
 * referred to by offset spans. Lookups scan sections, then lines, in order and compare names
 * without regard to letter case, so the first match wins. Writes append fresh text to the buffer
 * and repoint a span, leaving the old bytes unused. Text() rebuilds the file from the spans.
 * ParseIniInteger turns value text into numbers for ReadInteger and ReadBool.
 */
#include "model/text/IniFile.h"

#include <limits>
#include <stdexcept>

#include "model/text/AsciiCase.h"

namespace ombrix::model::text {
namespace {

// Blanks and control characters, as the strip of a line removes them.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

}  // namespace

// An all-blank input gives an empty view; for example " a \r" becomes "a".
std::string_view Strip(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end && IsBlank(s[begin])) ++begin;
  while (end > begin && IsBlank(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

namespace {

using model::text::EqualIgnoringCase;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The sign is read before the hex prefix, so "-$10" gives -16 while "$-10" fails.
bool ParseIniInteger(std::string_view text, int32_t* value) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (!text.empty() && text[0] == '$') {
    base = 16;
    text.remove_prefix(1);
  } else if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // Covers "", "-", "$" and "0x": a sign or prefix alone is no number.
  if (text.empty()) return false;
  // Hexadecimal may fill all 32 bits; decimal stops at the signed range
  // (one more for a negative value).
  const uint64_t limit = base == 16 ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
  uint64_t magnitude = 0;
  for (char c : text) {
    const int digit = HexDigit(c);
    if (digit < 0 || digit >= base) return false;
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    // Checking after every digit keeps the magnitude below 2^32 * 16, so the 64-bit value never
    // overflows.
    if (magnitude > limit) return false;
  }
  // Negation happens in 64 bits and only the low 32 bits are kept. "-2147483648" has magnitude
  // 0x80000000 and becomes INT32_MIN, and "$FFFFFFFF" gives -1.
  const uint32_t bits = static_cast<uint32_t>(negative ? (~magnitude + 1) : magnitude);
  *value = static_cast<int32_t>(bits);  // two's complement, as the file means it
  return true;
}

IniFile::Span IniFile::Store(std::string_view a, std::string_view b, std::string_view c) {
  const std::size_t length = a.size() + b.size() + c.size();
  // Offsets and lengths are 32-bit, so the throw comes before anything is appended, and the buffer
  // is left unchanged.
  if (buffer_.size() + length > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("INI text too large");
  }
  Span span{static_cast<uint32_t>(buffer_.size()), static_cast<uint32_t>(length)};
  buffer_.append(a).append(b).append(c);
  return span;
}

IniFile IniFile::Parse(std::string_view text) {
  IniFile ini;
  // The kept text is never longer than the input.
  ini.buffer_.reserve(text.size());
  Section* current = nullptr;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A line ends at CR LF, LF or CR.
    std::size_t end = pos;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    const std::string_view line = Strip(text.substr(pos, end - pos));
    pos = end;
    if (pos < text.size()) {
      // CR LF counts as one break. "a\r\rb" gives "a", an empty line and "b".
      if (text[pos++] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
    }

    if (line.empty() || line[0] == ';') continue;
    // "[]" opens a section with an empty name. A lone "[" fails this test and is read as an
    // ordinary line.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      ini.sections_.push_back(Section{ini.Store(Strip(line.substr(1, line.size() - 2))), {}});
      current = &ini.sections_.back();
      continue;
    }
    // With no section open, the line is dropped.
    if (current == nullptr) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      current->lines.push_back(Line{ini.Store(line), kNoKey});
    } else {
      const std::string_view key = Strip(line.substr(0, eq));
      const std::string_view value = Strip(line.substr(eq + 1));
      // The key is stored stripped, directly followed by "=" and the value, so keyLength marks the
      // "=". "Width = 10" becomes "Width=10" with keyLength 5.
      current->lines.push_back(Line{ini.Store(key, "=", value), static_cast<uint32_t>(key.size())});
    }
  }
  return ini;
}

std::string IniFile::Text() const {
  std::size_t size = 0;
  for (const Section& section : sections_) {
    // Six bytes cover "[", "]", the header's CR LF and the empty line's CR LF.
    size += section.name.length + 6;
    for (const Line& line : section.lines) size += line.text.length + 2;
  }
  std::string out;
  out.reserve(size);
  for (const Section& section : sections_) {
    out.append("[").append(View(section.name)).append("]\r\n");
    for (const Line& line : section.lines) out.append(View(line.text)).append("\r\n");
    out.append("\r\n");
  }
  return out;
}

const IniFile::Section* IniFile::FindSection(std::string_view name) const {
  for (const Section& section : sections_) {
    if (EqualIgnoringCase(View(section.name), name)) return &section;
  }
  return nullptr;
}

const IniFile::Line* IniFile::FindLine(const Section& section, std::string_view key) const {
  for (const Line& line : section.lines) {
    // Lines without a key never match, not even an empty key.
    if (line.keyLength != kNoKey && EqualIgnoringCase(View(line.text).substr(0, line.keyLength), key))
      return &line;
  }
  return nullptr;
}

std::optional<std::string_view> IniFile::Find(std::string_view section, std::string_view key) const {
  const Section* s = FindSection(section);
  if (s == nullptr) return std::nullopt;
  const Line* line = FindLine(*s, key);
  if (line == nullptr) return std::nullopt;
  // keyLength + 1 skips the "=". "Width=10" yields "10".
  return View(line->text).substr(line->keyLength + 1);
}

std::string IniFile::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
  return std::string(Find(section, key).value_or(def));
}

int32_t IniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
  const std::optional<std::string_view> text = Find(section, key);
  int32_t value = def;
  // When the text does not convert, ParseIniInteger leaves value untouched, so def is returned.
  if (text) ParseIniInteger(*text, &value);
  return value;
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  // The default travels as 1 or 0, and any nonzero text such as "$10" reads as true.
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  Section* s = const_cast<Section*>(FindSection(section));
  if (s == nullptr) {
    // Store before push_back: Store may throw and must leave no half section.
    const Span name = Store(section);
    sections_.push_back(Section{name, {}});
    s = &sections_.back();
  }
  // Store only appends to buffer_ and does not touch sections_, so the pointer s is still valid
  // after it.
  const Line newLine{Store(key, "=", value), static_cast<uint32_t>(key.size())};
  if (Line* line = const_cast<Line*>(FindLine(*s, key))) {
    *line = newLine;  // the old text stays unused in the buffer
  } else {
    s->lines.push_back(newLine);
  }
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
  WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

std::vector<std::string> IniFile::SectionNames() const {
  std::vector<std::string> names;
  names.reserve(sections_.size());
  for (const Section& section : sections_) names.emplace_back(View(section.name));
  return names;
}

}  // namespace ombrix::model::text
