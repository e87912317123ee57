// Fuzzes the SCPI server's language with arbitrary bytes as one client's
// input: the parser, the header lookup, parameter conversion and every
// handler, against an instrument that keeps its setup in memory.
//
// What must hold for any input: every line gives at most one reply line;
// the error queue never holds more than its 20 entries; the setup stays
// valid (nothing out of range gets in); and a parsed line that is printed
// back from its parts parses to the same parts.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "server/Commands.h"
#include "server/Scpi.h"

namespace {

using namespace ombrix;

void Check(bool condition) {
  if (!condition) std::abort();
}

class MemoryBackend : public server::Backend {
 public:
  model::Setup Current() const override { return setup_; }
  bool Connected() const override { return online_; }
  std::string Info() const override { return online_ ? "Ombrix-5 fuzz, \"quoted\";" : ""; }
  std::string Problem() const override { return "IO error: device not responding"; }
  handle::Result Set(int index, double value, std::string* error) override {
    *error = model::CheckValue(index, value);
    if (!error->empty()) return handle::Result::kRange;
    setup_[index] = value;
    return handle::Result::kOk;
  }
  handle::Result Apply(const model::Setup& setup, std::string* error) override {
    *error = model::Validate(setup);
    if (!error->empty()) return handle::Result::kRange;
    setup_ = setup;
    return handle::Result::kOk;
  }
  uint64_t StartReconfigure() override {
    online_ = !online_;
    return online_ ? 1 : 2;
  }
  bool Finish(uint64_t operation, bool wait, handle::Result* result, std::string* error) override {
    if (!wait && operation == 1) return false;
    if (operation == 2) {
      *result = handle::Result::kDevice;
      *error = "FPGA configuration error!";
    }
    return true;
  }
  void SaveSetup(const std::string& name, const model::Setup& setup) override {
    if (store_.size() >= 16) throw std::runtime_error("full");
    store_[name] = setup;
  }
  model::Setup RecallSetup(const std::string& name) override { return store_.at(name); }
  void DeleteSetup(const std::string& name) override { store_.erase(name); }
  bool HasSetup(const std::string& name) override { return store_.count(name) != 0; }
  std::vector<std::string> SetupNames() override {
    std::vector<std::string> names;
    for (const auto& entry : store_) names.push_back(entry.first);
    return names;
  }

 private:
  model::Setup setup_;
  bool online_ = true;
  std::map<std::string, model::Setup> store_;
};

// The parts of a parsed line printed back as a line.
std::string Print(const server::Message& message) {
  std::string out;
  for (const server::Command& c : message.commands) {
    if (!out.empty()) out += ';';
    out += c.common ? "*" : c.rooted ? ":" : "";
    for (std::size_t i = 0; i < c.nodes.size(); ++i) {
      if (i) out += ':';
      out += c.nodes[i].mnemonic;
      if (c.nodes[i].suffix >= 0) out += std::to_string(c.nodes[i].suffix);
    }
    if (c.query) out += '?';
    for (std::size_t i = 0; i < c.parameters.size(); ++i) {
      const server::Parameter& p = c.parameters[i];
      out += i ? "," : " ";
      if (p.type == server::Parameter::Type::kNumber) {
        out += p.number.mantissa + "E" + std::to_string(p.number.exponent) + " " + p.number.suffix;
      } else if (p.type == server::Parameter::Type::kString) {
        out += server::Quoted(p.text);
      } else {
        out += p.text;
      }
    }
  }
  return out;
}

bool SameParts(const server::Message& a, const server::Message& b) {
  if (a.commands.size() != b.commands.size()) return false;
  for (std::size_t k = 0; k < a.commands.size(); ++k) {
    const server::Command& x = a.commands[k];
    const server::Command& y = b.commands[k];
    if (x.common != y.common || x.rooted != y.rooted || x.query != y.query ||
        x.nodes.size() != y.nodes.size() || x.parameters.size() != y.parameters.size())
      return false;
    for (std::size_t i = 0; i < x.nodes.size(); ++i) {
      if (x.nodes[i].mnemonic != y.nodes[i].mnemonic || x.nodes[i].suffix != y.nodes[i].suffix) return false;
    }
    for (std::size_t i = 0; i < x.parameters.size(); ++i) {
      const server::Parameter& p = x.parameters[i];
      const server::Parameter& q = y.parameters[i];
      if (p.type != q.type) return false;
      if (p.type == server::Parameter::Type::kNumber) {
        if (p.number.suffix != q.number.suffix || p.number.exponent != q.number.exponent) return false;
      } else if (p.text != q.text) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  MemoryBackend backend;
  server::Interpreter interpreter(backend, "0.0.0");
  server::Session session;

  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t lf = input.find('\n', start);
    if (lf == std::string_view::npos) lf = input.size();
    const std::string_view line = input.substr(start, lf - start);
    start = lf + 1;

    const server::Message message = server::ParseMessage(line);
    // Strings printed back hold no control characters (Quoted blanks them),
    // so only lines without them are compared.
    bool plain = true;
    for (const server::Command& c : message.commands) {
      for (const server::Parameter& p : c.parameters) {
        for (char ch : p.text) plain = plain && static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7F;
      }
    }
    if (message.error == server::kNoError && plain)
      Check(SameParts(server::ParseMessage(Print(message)), message));

    session.output.clear();
    interpreter.RunLine(line, session);
    const std::size_t newline = session.output.find('\n');
    Check(newline == std::string::npos || newline + 1 == session.output.size());
    Check(session.errors.Count() <= server::ErrorQueue::kDepth);
    Check(model::Validate(backend.Current()).empty());
  }
  return 0;
}
