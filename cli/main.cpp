// ombrixctl: one Ombrix-5 from the shell and from scripts. The work is in
// Handlers.cpp; here only the words and the streams are handed over.
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "Handlers.h"

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  const int status = ombrix::cli::Main(words, std::cout, std::cerr, isatty(STDERR_FILENO) == 1);
  // Output that never arrived (a full disk, a closed pipe) is a failure: a
  // script must not take an empty file for the answer.
  errno = 0;
  if (!std::cout.flush()) {
    std::cerr << "ombrixctl: cannot write the output"
              << (errno ? std::string(": ") + std::strerror(errno) : "") << std::endl;
    return status == ombrix::cli::kDone ? ombrix::cli::kRefused : status;
  }
  return status;
}
