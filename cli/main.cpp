// ombrixctl: one Ombrix-5 from the shell and from scripts. The work is in
// Handlers.cpp; here only the words and the streams are handed over.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/Handlers.h"

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  return ombrix::cli::Main(words, std::cout, std::cerr, isatty(STDERR_FILENO) == 1);
}
