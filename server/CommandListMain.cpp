// ombrixd-commands: writes the command list of the manuals from the command
// table (a build tool, not installed).
//
//   ombrixd-commands --h2m FILE       the help2man section for ombrixd(1)
//   ombrixd-commands --check DOC      fails when DOC's list is not the table's
//   ombrixd-commands --update DOC     writes the table's list into DOC
#include <iostream>
#include <stdexcept>
#include <string>

#include "model/text/FileIo.h"
#include "server/CommandList.h"

int main(int argc, char** argv) try {
  using namespace ombrix::server;
  using ombrix::model::text::ReadWholeFile;
  using ombrix::model::text::ReplaceFile;
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " --h2m FILE | --check DOC | --update DOC\n";
    return 2;
  }
  const std::string mode = argv[1];
  const std::string path = argv[2];
  if (mode == "--h2m") {
    ReplaceFile(path, CommandListH2m());
    return 0;
  }
  std::string document;
  if (!ReadWholeFile(path, &document)) {
    std::cerr << "Cannot open file " << path << ": No such file or directory\n";
    return 1;
  }
  std::string updated;
  if (!ReplaceCommandList(document, CommandListMarkdown(), &updated)) {
    std::cerr << path << " has no command list between its markers\n";
    return 1;
  }
  if (mode == "--check") {
    if (updated == document) return 0;
    std::cerr << path << "'s command list is not the command table's: run " << argv[0] << " --update " << path
              << "\n";
    return 1;
  }
  if (mode == "--update") {
    if (updated != document) ReplaceFile(path, updated);
    return 0;
  }
  std::cerr << "unknown mode " << mode << "\n";
  return 2;
} catch (const std::exception& e) {
  std::cerr << e.what() << "\n";
  return 1;
}
