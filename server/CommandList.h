// The command list of the manuals, written from the command table: a
// help2man include section for ombrixd(1) and a Markdown table for the
// user's manual. Pure text, no I/O.
#pragma once

#include <string>
#include <string_view>

namespace ombrix::server {

// A help2man include file: the section [SCPI COMMANDS] in roff.
std::string CommandListH2m();

// The Markdown text that stands between kListBegin and kListEnd in a
// document: an introduction and one table row per command.
std::string CommandListMarkdown();
inline constexpr std::string_view kListBegin = "<!-- ombrixd commands: generated, do not edit -->\n";
inline constexpr std::string_view kListEnd = "<!-- end of ombrixd commands -->\n";

// `document` with the text between its markers replaced by `list`; false
// when the markers are missing or out of order.
bool ReplaceCommandList(const std::string& document, const std::string& list, std::string* updated);

}  // namespace ombrix::server
