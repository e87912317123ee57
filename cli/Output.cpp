#include "cli/Output.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "model/Parameters.h"
#include "model/ValueText.h"

namespace ombrix::cli {

// ---- JSON ----------------------------------------------------------------------

Json::Json(bool value) : type_(Type::kBool), bool_(value) {}
Json::Json(double value) : type_(Type::kNumber), number_(value) {}
Json::Json(int value) : type_(Type::kNumber), number_(value) {}
Json::Json(std::string value) : type_(Type::kString), string_(std::move(value)) {}
Json::Json(const char* value) : type_(Type::kString), string_(value) {}

Json Json::Array() {
  Json json;
  json.type_ = Type::kArray;
  return json;
}

Json Json::Object() {
  Json json;
  json.type_ = Type::kObject;
  return json;
}

Json& Json::Add(Json value) {
  items_.push_back(std::move(value));
  return *this;
}

Json& Json::Set(std::string_view key, Json value) {
  const auto at = std::find(keys_.begin(), keys_.end(), key);
  if (at != keys_.end()) {
    items_[static_cast<std::size_t>(at - keys_.begin())] = std::move(value);
  } else {
    keys_.emplace_back(key);
    items_.push_back(std::move(value));
  }
  return *this;
}

bool Json::Has(std::string_view key) const {
  return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

namespace {

// The length of the valid UTF-8 sequence at text[at], or 0 when none starts
// there (a stray continuation byte, an overlong form, a surrogate, a code
// beyond U+10FFFF, a sequence cut short).
std::size_t Utf8Length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(at);
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (first < 0x80) return 1;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    if (first == 0xE0) low = 0xA0;
    if (first == 0xED) high = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

void WriteString(std::string_view text, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto escapeCode = [out](unsigned char c) {
    *out += "\\u00";
    *out += kHex[c >> 4];
    *out += kHex[c & 15];
  };
  *out += '"';
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\b':
        *out += "\\b";
        break;
      case '\f':
        *out += "\\f";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          escapeCode(c);
        } else if (c < 0x80) {
          *out += static_cast<char>(c);
        } else if (const std::size_t n = Utf8Length(text, at); n != 0) {
          out->append(text.substr(at, n));
          at += n;
          continue;
        } else {
          escapeCode(c);
        }
    }
    ++at;
  }
  *out += '"';
}

void WriteNumber(double value, std::string* out) {
  if (!std::isfinite(value)) {
    *out += "null";
    return;
  }
  // The shortest text that reads back as the same double, never locale
  // dependent and never "-0" for a zero; plain digits for the magnitudes of
  // times ("10000000", not "1e+07"), an exponent only far outside them.
  if (value == 0) value = 0.0;
  const double magnitude = std::fabs(value);
  const auto format = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e16) ? std::chars_format::fixed
                                                                                : std::chars_format::general;
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  out->append(buffer, result.ptr);
}

}  // namespace

void Json::Write(std::string* out) const {
  switch (type_) {
    case Type::kNull:
      *out += "null";
      return;
    case Type::kBool:
      *out += bool_ ? "true" : "false";
      return;
    case Type::kNumber:
      WriteNumber(number_, out);
      return;
    case Type::kString:
      WriteString(string_, out);
      return;
    case Type::kArray:
      *out += '[';
      for (std::size_t i = 0; i < items_.size(); ++i) {
        if (i != 0) *out += ", ";
        items_[i].Write(out);
      }
      *out += ']';
      return;
    case Type::kObject:
      *out += '{';
      for (std::size_t i = 0; i < items_.size(); ++i) {
        if (i != 0) *out += ", ";
        WriteString(keys_[i], out);
        *out += ": ";
        items_[i].Write(out);
      }
      *out += '}';
      return;
  }
}

std::string Json::Text() const {
  std::string out;
  Write(&out);
  return out;
}

// ---- Parameter values --------------------------------------------------------------

std::string ValueLine(int index, double value) {
  return std::string(model::ParameterAt(index).name) + " = " + model::FormatValue(index, value);
}

Json ValueJson(int index, double value) {
  const model::Parameter& p = model::ParameterAt(index);
  switch (p.kind) {
    case model::Kind::kTime:
      return Json(value);
    case model::Kind::kSwitch:
      return Json(value != 0);
    case model::Kind::kChoice:
      break;
  }
  const std::string name = model::FormatValue(index, value);
  return name == "none" ? Json() : Json(name);
}

// ---- Ports ---------------------------------------------------------------------------

namespace {
constexpr char kUsbBus[] = "(USB bus)";
}

std::string PortsText(const std::vector<PortRow>& ports) {
  std::size_t nameWidth = 0, deviceWidth = 0;
  for (const PortRow& p : ports) {
    nameWidth = std::max(nameWidth, p.name.size());
    deviceWidth = std::max(deviceWidth, p.device.empty() ? sizeof kUsbBus - 1 : p.device.size());
  }
  std::string text;
  for (const PortRow& p : ports) {
    const std::string device = p.device.empty() ? kUsbBus : p.device;
    text += p.name + std::string(nameWidth - p.name.size() + 2, ' ') + device +
            std::string(deviceWidth - device.size() + 2, ' ') +
            (p.available ? "available" : "not available") + "\n";
  }
  return text;
}

Json PortsJson(const std::vector<PortRow>& ports) {
  Json list = Json::Array();
  for (const PortRow& p : ports) {
    list.Add(Json::Object().Set("name", p.name).Set("device", p.device).Set("available", p.available));
  }
  return list;
}

// ---- watch ----------------------------------------------------------------------------

std::string WatchText(const WatchState& state, std::string_view time) {
  std::string line(time);
  line += "  ";
  if (state.recognised) return line + state.info;
  line += "OFF LINE  (";
  line += state.answered ? "not an Ombrix-5: \"" + state.info + "\"" : state.error;
  return line + ")";
}

Json WatchJson(const WatchState& state, std::string_view time) {
  Json json = Json::Object().Set("time", std::string(time)).Set("online", state.recognised);
  if (state.answered) json.Set("info", state.info);
  if (!state.answered) json.Set("error", state.error);
  return json;
}

// ---- fpga -----------------------------------------------------------------------------

std::string ProgressBar(double fraction, int width) {
  if (!(fraction >= 0)) fraction = 0;  // NaN too
  fraction = std::min(fraction, 1.0);
  const int marks = static_cast<int>(fraction * width);
  const int percent = static_cast<int>(fraction * 100);
  std::string bar = "FPGA [" + std::string(static_cast<std::size_t>(marks), '#') +
                    std::string(static_cast<std::size_t>(width - marks), ' ') + "] ";
  const std::string number = std::to_string(percent);
  return bar + std::string(3 - std::min<std::size_t>(3, number.size()), ' ') + number + "%";
}

}  // namespace ombrix::cli
