// What ombrixctl prints, as text for people and as JSON for scripts. Pure
// formatting: no I/O, so tables of cases test it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ombrix::cli {

// ---- JSON ----------------------------------------------------------------------

// A JSON value built by hand: null, true/false, a number, a string, an
// array or an object whose members keep the order they were set in.
class Json {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

  Json() = default;  // null
  Json(bool value);
  Json(double value);
  Json(int value);
  Json(std::string value);
  Json(const char* value);
  static Json Array();
  static Json Object();

  Type type() const { return type_; }
  // Appends to an array.
  Json& Add(Json value);
  // Sets an object's member, in place when the key is there already.
  Json& Set(std::string_view key, Json value);
  bool Has(std::string_view key) const;

  // One line of JSON text. Strings: quote, backslash and every control
  // character escaped; valid UTF-8 as it is, each byte of an invalid
  // sequence as the character of that code (\u00XX). Numbers: the shortest
  // text that reads back as the same double; not finite: null.
  std::string Text() const;

 private:
  void Write(std::string* out) const;

  Type type_ = Type::kNull;
  bool bool_ = false;
  double number_ = 0;
  std::string string_;
  std::vector<std::string> keys_;  // objects
  std::vector<Json> items_;        // arrays and object members
};

// ---- Parameter values --------------------------------------------------------------

// "delayA = 1.50 us", "sourceA = ext1-rise", "enable1 = on".
std::string ValueLine(int index, double value);
// A value for scripts: a time as a number of microseconds, a switch as
// true/false, a choice by name (null for one that names none).
Json ValueJson(int index, double value);

// ---- Ports ---------------------------------------------------------------------------

struct PortRow {
  std::string name;
  std::string device;  // "" for a bridge on the USB bus
  bool available;
};
// One aligned line per port: name, device, "available" or "not available".
std::string PortsText(const std::vector<PortRow>& ports);
Json PortsJson(const std::vector<PortRow>& ports);

// ---- watch ----------------------------------------------------------------------------

struct WatchState {
  bool answered = false;    // the instrument gave its text
  bool recognised = false;  // and the text is an Ombrix-5's
  std::string info;         // the text when answered
  std::string error;        // why not, when it did not answer
  // What `watch` tells about: recognition and the text.
  bool SameAs(const WatchState& other) const {
    return recognised == other.recognised && answered == other.answered && info == other.info;
  }
};
// "12:00:01  Ombrix-5 ...", "12:00:01  OFF LINE  (IO error: device not
// responding)"; as JSON one object on one line.
std::string WatchText(const WatchState& state, std::string_view time);
Json WatchJson(const WatchState& state, std::string_view time);

// ---- fpga -----------------------------------------------------------------------------

// "FPGA [#########                     ]  30%", `width` marks wide.
std::string ProgressBar(double fraction, int width = 30);

}  // namespace ombrix::cli
