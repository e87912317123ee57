// Test helper: one run of the program ombrix-sim with pipes on its standard
// input and output, ended by the helper if the test does not end it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/Process.h"

namespace ombrix::sim::testkit {

using namespace std::chrono_literals;

// The tests sit in bin/tests, the program in bin.
inline std::string ProgramPath() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "ombrix-sim")
      .string();
}

// One run of the program with pipes on its standard input and output; its
// standard error stays the test's.
class Program : public ombrix::testing::Process {
 public:
  explicit Program(const std::vector<std::string>& args) : Process(WithProgram(args), STDERR_FILENO) {}

  void Say(const std::string& line) { ASSERT_TRUE(Write(line)); }
  const std::string& Output() const { return Out(); }

 private:
  static std::vector<std::string> WithProgram(const std::vector<std::string>& args) {
    std::vector<std::string> all{ProgramPath()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
};

}  // namespace ombrix::sim::testkit
