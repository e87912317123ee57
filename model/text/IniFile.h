// An INI file held in memory: read whole from text, queried and changed in
// memory, written back whole.
//
// Reading: every line is stripped of leading and trailing blanks and control
// characters (bytes up to the space); empty lines and lines beginning with
// ";" are skipped; a line "[name]" opens a section (name stripped); any other
// line belongs to the last section and is split at its first "=" into key
// and value, blanks around the "=" removed. A line without "=" stays where
// it is and holds no key. Lines before the first section are ignored.
// Sections and keys match without regard to ASCII letter case; of two
// sections or keys with the same name the first one counts.
//
// Writing keeps the sections in their order and letter case. A key already
// in its section keeps its place but takes the writer's letter case; a new
// key goes to the end of its section, a new section to the end of the file.
//
// The text is bytes: no encoding is assumed and any byte, NUL included, is
// kept as it is. Memory and time grow linearly with the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::model::text {

// `s` without leading and trailing blanks and control characters (bytes up
// to the space), as a line of an INI text is read.
std::string_view Strip(std::string_view s);

class IniFile {
 public:
  IniFile() = default;

  // Builds the object from the text of a file.
  static IniFile Parse(std::string_view text);

  // Reads the file at `path`; a missing file gives an empty object and is
  // not created. Throws std::runtime_error "Cannot open file <path>: <why>"
  // when the file exists but cannot be read whole.
  static IniFile FromFile(const std::string& path);

  // The whole object as file text: for each section "[name]", its lines,
  // one empty line; every line ends in CR LF.
  std::string Text() const;

  // Writes Text() to `path`, replacing the file atomically (ReplaceFile).
  void UpdateFile(const std::string& path) const;

  // The value text of a key, or nothing when the section or the key is
  // missing.
  std::optional<std::string_view> Find(std::string_view section, std::string_view key) const;

  // Typed reads: `def` when the key is missing or its text does not convert.
  std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const;
  // Decimal, or hexadecimal after "$", "0x" or "0X"; an optional sign.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;
  // An integer as above: 0 is false, any other value true.
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;

  // Replaces the key's value in place (writing the key in this letter case)
  // or adds the key at the end of its section; adds the section at the end.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int32_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);

  std::vector<std::string> SectionNames() const;

 private:
  // Texts live in one buffer and are referred to by offset, so that a large
  // file costs little more than its own size.
  struct Span {
    uint32_t start = 0;
    uint32_t length = 0;
  };
  // One kept line of a section: "key=value", or a line without a key.
  struct Line {
    Span text;
    uint32_t keyLength = kNoKey;  // bytes of `text` before the "="
  };
  struct Section {
    Span name;
    std::vector<Line> lines;
  };
  static constexpr uint32_t kNoKey = UINT32_MAX;

  Span Store(std::string_view a, std::string_view b = {}, std::string_view c = {});
  std::string_view View(Span span) const { return std::string_view(buffer_).substr(span.start, span.length); }
  const Section* FindSection(std::string_view name) const;
  const Line* FindLine(const Section& section, std::string_view key) const;

  std::string buffer_;
  std::vector<Section> sections_;
};

// Integer text as the file uses it: optional sign, then decimal digits or
// hexadecimal digits after "$", "0x" or "0X". Decimal values must fit 32
// bits; hexadecimal ones may use all 32 bits and are taken as two's
// complement. False for anything else; *value is then left alone.
bool ParseIniInteger(std::string_view text, int32_t* value);

}  // namespace ombrix::model::text
