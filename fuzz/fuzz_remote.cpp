// Fuzzes the text of remote instruments: resource names and the server's
// replies.
//
// A resource that parses is written back in its canonical form and must
// parse to the same; replies split at ';' must join back to the line; an
// error entry that reads has a code of 0 or below and reads the same when
// quoted again; a value read from a reply lies within what its parameter
// can hold (a time as whole ticks, a choice that exists).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "handle/RemoteScpi.h"
#include "handle/Resource.h"
#include "model/Parameters.h"

namespace {

using namespace ombrix;

void Check(bool condition) {
  if (!condition) std::abort();
}

std::string Canonical(const handle::Resource& r) {
  const std::string host = r.host.find(':') != std::string::npos ? "[" + r.host + "]" : r.host;
  if (r.kind == handle::Resource::Kind::kSocket)
    return "TCPIP::" + host + "::" + std::to_string(r.port) + "::SOCKET";
  return "TCPIP::" + host + "::" + r.device + "::INSTR";
}

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  handle::Resource resource;
  std::string error;
  if (handle::ParseResource(text, &resource, &error)) {
    Check(handle::IsResourceName(text) || text.front() == '/');
    Check(!resource.host.empty());
    handle::Resource again;
    Check(handle::ParseResource(Canonical(resource), &again, &error));
    Check(again.kind == resource.kind && again.host == resource.host && again.port == resource.port &&
          again.device == resource.device);
  } else {
    Check(!error.empty());
  }

  const std::vector<std::string> replies = handle::SplitReplies(text);
  Check(!replies.empty());
  std::string joined = replies[0];
  for (std::size_t i = 1; i < replies.size(); ++i) joined += ";" + replies[i];
  Check(joined == text);

  int code = 1;
  std::string entry;
  if (handle::ParseErrorEntry(text, &code, &entry)) {
    Check(code <= 0);
    int code2 = 1;
    std::string entry2;
    Check(handle::ParseErrorEntry(std::to_string(code) + "," + Quote(entry), &code2, &entry2));
    Check(code2 == code && entry2 == entry);
  }

  const int index = selector % model::kParameterCount;
  double value = 0;
  if (handle::ParseValueReply(index, text, &value)) {
    const model::Parameter& p = model::ParameterAt(index);
    Check(std::isfinite(value));
    if (p.kind == model::Kind::kTime) {
      Check(model::InForce(index, value) == value);
    } else {
      Check(value >= p.min && value <= p.max && value == std::floor(value));
    }
  }
  return 0;
}
