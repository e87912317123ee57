/*
 * Tests a text INI reader and writer: IniFile::Parse builds an in-memory object from text, Find,
 * ReadString, ReadInteger and ReadBool look values up, the Write calls change it, and Text()
 * renders it back. The rewrite cases fix the output form: CR LF endings, a blank line after each
 * section, and comments, blank lines and anything before the first section dropped. Lookups fold
 * only ASCII letter case and take the first of equal sections or keys. ParseIniInteger is tested
 * on its own, and two large inputs check round-trip stability and a one-mebibyte line.
 */
#include "model/text/IniFile.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace ombrix::model::text {
namespace {

using namespace std::string_literals;

// One WriteString call, applied in list order after parsing, with the section, key and value
// spelled as given.
struct Write {
  const char* section;
  const char* key;
  const char* value;
};

// A file as read, the writes made in memory, the file as written.
struct RewriteCase {
  // Label passed to SCOPED_TRACE so that a failure names its case.
  const char* name;
  std::string in;
  std::vector<Write> writes;
  std::string out;
};

// Trace of the "new keys" case: "a"/"n" matches [A] without regard to case, so n=3 follows k=1.
// "C" matches nothing, so [C] is appended at the end. "b"/"M" finds m in [B] and rewrites it as M=
// with an empty value. "c"/"y" then finds the new [C] and goes after z=4. In the stripping case,
// \x01 at the end of a value is removed but DEL (\x7f) survives as a key.
const RewriteCase kRewrites[] = {
    {"empty file", "", {}, ""},
    {"nothing before the first section survives",
     "k=v\r\n; note\r\nloose\r\n[S]\r\na=1\r\n",
     {},
     "[S]\r\na=1\r\n\r\n"},
    {"comments and blank lines go",
     "[S]\r\n; one\r\n\r\n   \r\n  ;two\r\na=1\r\n\r\n",
     {},
     "[S]\r\na=1\r\n\r\n"},
    {"blanks and control characters stripped",
     "  [ Big  Name ]\t\r\n\t key  =  v a l \x01\r\n\x7f=x\r\n",
     {},
     "[Big  Name]\r\nkey=v a l\r\n\x7f=x\r\n\r\n"},
    {"NUL bytes are control characters too", "\0[S]\0\n\0a\0=\0b\0\n"s, {}, "[S]\r\na=b\r\n\r\n"},
    {"split at the first =",
     "[S]\na = b = c\n=lone\nnovalue=\n",
     {},
     "[S]\r\na=b = c\r\n=lone\r\nnovalue=\r\n\r\n"},
    {"a line without = stays in place",
     "[S]\nfirst=1\njust text\n[not a section\nlast=2\n",
     {},
     "[S]\r\nfirst=1\r\njust text\r\n[not a section\r\nlast=2\r\n\r\n"},
    {"LF, CR and CR LF endings, no final one",
     "[A]\ra=1\r\nb=2\nc=3\r\r\n[B]\nd=4",
     {},
     "[A]\r\na=1\r\nb=2\r\nc=3\r\n\r\n[B]\r\nd=4\r\n\r\n"},
    {"empty sections and odd names kept",
     "[]\n[ ]\n[a=b]\n[[x]]\n",
     {},
     "[]\r\n\r\n[]\r\n\r\n[a=b]\r\n\r\n[[x]]\r\n\r\n"},
    {"a key is rewritten in place in the writer's case",
     "[auto]\r\nperiod1 = 12.5\r\nother=x\r\n",
     {{"Auto", "Period1", "12.5"}},
     "[auto]\r\nPeriod1=12.5\r\nother=x\r\n\r\n"},
    {"new keys go to the end of their section, new sections to the end",
     "[A]\nk=1\n[B]\nm=2\n",
     {{"a", "n", "3"}, {"C", "z", "4"}, {"b", "M", ""}, {"c", "y", "5"}},
     "[A]\r\nk=1\r\nn=3\r\n\r\n[B]\r\nM=\r\n\r\n[C]\r\nz=4\r\ny=5\r\n\r\n"},
    {"of two equal sections or keys the first is written",
     "[A]\nk=1\nK=2\n[a]\nk=3\n",
     {{"A", "K", "9"}},
     "[A]\r\nK=9\r\nK=2\r\n\r\n[a]\r\nk=3\r\n\r\n"},
    {"writing into an empty file", "", {{"General", "Left", "434"}}, "[General]\r\nLeft=434\r\n\r\n"},
};

// Each case compares the whole rendered text, so line order, endings and the blank line after each
// section are all checked at once.
TEST(IniFileTest, ReadsAndRewritesFiles) {
  for (const RewriteCase& c : kRewrites) {
    SCOPED_TRACE(c.name);
    IniFile ini = IniFile::Parse(c.in);
    for (const Write& w : c.writes) ini.WriteString(w.section, w.key, w.value);
    EXPECT_EQ(ini.Text(), c.out);
  }
}

// A nullopt value means Find must report the key as absent, not as an empty string.
struct ReadCase {
  const char* section;
  const char* key;
  std::optional<std::string> value;
};

// "\xC4" and "\xE4" differ only in the 0x20 bit that separates ASCII upper and lower case, yet
// they do not match, because folding covers ASCII letters alone.
TEST(IniFileTest, FindsKeysWithoutRegardToLetterCase) {
  const IniFile ini = IniFile::Parse(
      "[General]\nPort = COM3\nEmpty=\nplain text\n[auto]\nPERIOD1=12.5\nPeriod1=99\n[Auto]\nEnable1=0\n"
      "[\xC4]\n\xE4=umlaut\n");
  const ReadCase cases[] = {
      {"general", "port", "COM3"},
      {"GENERAL", "Empty", ""},
      {"General", "plain text", std::nullopt},  // a line without "=" holds no key
      {"General", "Left", std::nullopt},
      {"Auto", "period1", "12.5"},        // first of two equal keys
      {"Auto", "Enable1", std::nullopt},  // only the first of two equal sections counts
      {"Missing", "Port", std::nullopt},
      {"\xE4", "\xE4", std::nullopt},  // only ASCII letters fold
      {"\xC4", "\xE4", "umlaut"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    const std::optional<std::string_view> found = ini.Find(c.section, c.key);
    // ASSERT rather than EXPECT, so that *c.value is never read when one side holds no value.
    ASSERT_EQ(found.has_value(), c.value.has_value());
    if (found) {
      EXPECT_EQ(*found, *c.value);
    }
  }
  EXPECT_EQ(ini.ReadString("General", "Port", "None"), "COM3");
  // An empty value is a found key, so the default is not used; only a missing key yields "None".
  EXPECT_EQ(ini.ReadString("General", "Empty", "None"), "");
  EXPECT_EQ(ini.ReadString("General", "Nope", "None"), "None");
  // Names come in file order, and sections that differ only in case are listed separately, even
  // though lookups reach only the first of them.
  EXPECT_EQ(ini.SectionNames(), (std::vector<std::string>{"General", "auto", "Auto", "\xC4"}));
}

// Accepts an optional sign, then decimal or hex written as $ or 0x, within 32 bits. Hex wraps into
// the negative range: $FFFFFFFF gives -1, and -$10 gives -16. 0x100000000 needs 33 bits and is
// rejected. Spaces, fractions, exponents and a sign after the prefix all fail.
TEST(IniFileTest, ParsesIntegers) {
  struct Case {
    const char* text;
    std::optional<int32_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"-12", -12},
      {"+7", 7},
      {"007", 7},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"$1F", 31},
      {"0x1f", 31},
      {"0X7FFFFFFF", INT32_MAX},
      {"$FFFFFFFF", -1},
      {"-$10", -16},
      {"0x100000000", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"0x-1", std::nullopt},
      {"$G", std::nullopt},
      {"12,5", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"1 ", std::nullopt},
      {"x10", std::nullopt},
      {"true", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The sentinel 1234 shows that a failed parse leaves the output untouched.
    int32_t value = 1234;
    EXPECT_EQ(ParseIniInteger(c.text, &value), c.value.has_value());
    EXPECT_EQ(value, c.value.value_or(1234));
  }
}

// ReadInteger falls back to the default on an empty, fractional or non-numeric value. ReadBool
// treats 0 as false and any other integer (-1, $10) as true, and a non-integer such as "yes"
// returns the default.
TEST(IniFileTest, TypedReadsFallBackToTheDefault) {
  const IniFile ini = IniFile::Parse("[S]\nzero=0\nminus=-1\nhex=$10\nword=yes\nempty=\nfloat=1.5\n");
  EXPECT_EQ(ini.ReadInteger("S", "hex", 5), 16);
  EXPECT_EQ(ini.ReadInteger("S", "word", 5), 5);
  EXPECT_EQ(ini.ReadInteger("S", "empty", 5), 5);
  EXPECT_EQ(ini.ReadInteger("S", "float", 5), 5);
  EXPECT_EQ(ini.ReadInteger("S", "missing", 5), 5);

  EXPECT_FALSE(ini.ReadBool("S", "zero", true));
  EXPECT_TRUE(ini.ReadBool("S", "minus", false));
  EXPECT_TRUE(ini.ReadBool("S", "hex", false));
  EXPECT_TRUE(ini.ReadBool("S", "word", true));
  EXPECT_FALSE(ini.ReadBool("S", "word", false));
  EXPECT_FALSE(ini.ReadBool("S", "missing", false));
}

TEST(IniFileTest, TypedWritesUseTheFileEncoding) {
  IniFile ini;
  // Writing into an empty object creates the section, and INT32_MIN is written out in full
  // decimal.
  ini.WriteInteger("S", "neg", INT32_MIN);
  ini.WriteInteger("S", "pos", 434);
  ini.WriteBool("S", "on", true);
  ini.WriteBool("S", "off", false);
  EXPECT_EQ(ini.Text(), "[S]\r\nneg=-2147483648\r\npos=434\r\non=1\r\noff=0\r\n\r\n");
}

// Whatever the input, the written text reads back to itself: nothing is lost
// or invented on a second round.
TEST(IniFileTest, GarbageParsesAndRewritesStably) {
  // A fixed seed keeps the garbage the same on every run.
  std::mt19937 random(20240613);
  std::string garbage(1 << 20, '\0');
  for (char& c : garbage) c = static_cast<char>(random() & 0xFF);
  // Salt it with structure so that sections and keys do occur.
  for (std::size_t i = 0; i + 8 < garbage.size(); i += 997) garbage.replace(i, 8, "\n[S]\nk=v");

  const std::string once = IniFile::Parse(garbage).Text();
  EXPECT_FALSE(once.empty());
  // The first rewrite may drop text; a second parse and rewrite of its output must change nothing.
  EXPECT_EQ(IniFile::Parse(once).Text(), once);
}

// The one-mebibyte value cannot fit in 32 bits, so ReadInteger returns 3. The one-mebibyte line
// without "=" must stay in place between the keys when Period1 is rewritten.
TEST(IniFileTest, HandlesAOneMebibyteLine) {
  const std::string value(1 << 20, '7');
  IniFile ini =
      IniFile::Parse("[Auto]\nPeriod1=" + value + "\n" + std::string(1 << 20, 'x') + "\nEnable1=0\n");
  EXPECT_EQ(ini.Find("Auto", "Period1"), std::optional<std::string_view>(value));
  EXPECT_EQ(ini.ReadInteger("Auto", "Period1", 3), 3);
  EXPECT_FALSE(ini.ReadBool("Auto", "Enable1", true));
  ini.WriteString("Auto", "Period1", "10");
  EXPECT_EQ(ini.Text(), "[Auto]\r\nPeriod1=10\r\n" + std::string(1 << 20, 'x') + "\r\nEnable1=0\r\n\r\n");
}

}  // namespace
}  // namespace ombrix::model::text
