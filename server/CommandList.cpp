/*
 * Writes the manuals' command list from DescribeCommands in two markups: a roff section for
 * help2man and a Markdown table, each opened by the kIntroduction paragraphs. Every text passes
 * through an escaper for its target (Roff, Text or Code), so help words cannot become markup.
 * ReplaceCommandList puts the Markdown between a document's markers and keeps the markers and the
 * text around them.
 */
#include "server/CommandList.h"

#include "server/Commands.h"

namespace ombrix::server {

namespace {

// What every command shares, in plain words (no markup).
constexpr const char* kIntroduction[] = {
    "Each client has its own error queue and status registers. A time is a number of seconds, with an "
    "optional suffix S, MS, US or NS (1.5US, 200NS, 2E-3); queries answer in seconds (1.5000000E-06). "
    "MINimum, MAXimum and DEFault stand for a number's limits and its *RST value, as values and as the "
    "argument of its query (CHAN1:DEL? MAX).",
    "Status byte: 4 error queue not empty, 8 questionable summary, 16 reply waiting, 32 standard event "
    "summary, 64 service request (any of the others that *SRE enables), 128 operation summary. Questionable "
    "condition: 512 instrument absent, 1024 recognised but not ready (FPGA image loading or refused). "
    "Operation condition: 256 FPGA image loading. Event registers latch the condition bits that rise, as "
    "seen when a command runs.",
};

// roff text: no escapes, no line that starts a request.
std::string Roff(const std::string& text) {
  // '"' becomes \(dq because the text also sits inside quoted .B arguments. '-' becomes \- so roff
  // prints a minus sign.
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c == '"') {
      out += "\\(dq";
    } else {
      out += c;
    }
  }
  // A leading '.' or '\'' would be read as a request; \& in front keeps it text.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// Markdown text: no emphasis, no HTML, and no '|' that would end a cell.
std::string Text(const std::string& text) {
  // '<' becomes &lt; so nothing reads as an HTML tag.
  std::string out;
  for (char c : text) {
    if (c == '<') {
      out += "&lt;";
      continue;
    }
    if (c == '*' || c == '_' || c == '|') out += '\\';
    out += c;
  }
  return out;
}
// A code span in a table cell: only '|' needs its backslash there.
std::string Code(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  // Empty text gives an empty cell rather than empty backticks.
  return text.empty() ? std::string() : "`" + out + "`";
}

}  // namespace

std::string CommandListH2m() {
  std::string out = "[SCPI COMMANDS]\n";
  for (const char* paragraph : kIntroduction) out += Roff(paragraph) + "\n.PP\n";
  // Drops the last ".PP\n" (four characters) and keeps the newline after the final paragraph.
  out.resize(out.size() - 4);  // no paragraph break before the list
  for (const CommandDoc& doc : DescribeCommands()) {
    if (doc.parameter.empty()) {
      out += ".TP\n.B \"" + Roff(doc.header) + "\"";
    } else {
      // .BI sets the header bold and the parameter italic. The space inside the header's quotes
      // keeps the two apart.
      out += ".TP\n.BI \"" + Roff(doc.header) + " \" \"" + Roff(doc.parameter) + "\"";
    }
    out += "\n" + Roff(doc.help);
    std::string facts;
    if (!doc.unit.empty()) facts += "Unit " + doc.unit + ". ";
    if (!doc.range.empty()) facts += "Range " + doc.range + ". ";
    if (!doc.reset.empty()) facts += "*RST " + doc.reset + ". ";
    if (!facts.empty()) {
      // Drops the space after the last fact's period.
      facts.pop_back();
      out += "\n" + Roff(facts);
    }
    out += "\n";
  }
  return out;
}

std::string CommandListMarkdown() {
  std::string out;
  for (const char* paragraph : kIntroduction) out += Text(paragraph) + "\n\n";
  out += "| Command | Parameter | Unit | Range | `*RST` | What it does |\n";
  out += "|---|---|---|---|---|---|\n";
  for (const CommandDoc& doc : DescribeCommands()) {
    out += "| " + Code(doc.header) + " | " + Code(doc.parameter) + " | " + Text(doc.unit) + " | " +
           Text(doc.range) + " | " + Text(doc.reset) + " | " + Text(doc.help) + " |\n";
  }
  return out;
}

bool ReplaceCommandList(const std::string& document, const std::string& list, std::string* updated) {
  // The end marker is searched only after the begin marker, so an end marker before it fails. The
  // list goes between the kept markers with a newline on each side, which gives blank lines around
  // it.
  const std::size_t begin = document.find(kListBegin);
  if (begin == std::string::npos) return false;
  const std::size_t from = begin + kListBegin.size();
  const std::size_t end = document.find(kListEnd, from);
  if (end == std::string::npos) return false;
  *updated = document.substr(0, from) + "\n" + list + "\n" + document.substr(end);
  return true;
}

}  // namespace ombrix::server
