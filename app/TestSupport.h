// Helpers shared by the front panel's tests: recorded message boxes, a
// temporary folder, and the instrument's register writes read back from the
// simulator's request log.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "app/Main.h"
#include "testing/ScratchFolder.h"

namespace ombrix::app::testing {

struct Message {
  Dialogs::Kind kind;
  std::string caption;
  std::string text;
};

// Records every message box instead of showing it, and answers the setup
// name dialog with `setupName` (cancels it when that is empty).
class RecordingDialogs : public Dialogs {
 public:
  void Show(Kind kind, const std::string& caption, const std::string& text, QWidget*) override {
    messages.push_back({kind, caption, text});
  }
  bool AskSetupName(const std::vector<std::string>& stored, std::string* name, QWidget*) override {
    ++setupNameAsked;
    storedWhenAsked = stored;
    if (setupName.empty()) return false;
    *name = setupName;
    return true;
  }
  std::vector<Message> messages;
  std::string setupName;
  int setupNameAsked = 0;
  std::vector<std::string> storedWhenAsked;
};

// A fresh folder under the system's temporary folder, removed afterwards.

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One register write as the instrument received it (command 6).
using Write = std::pair<int, uint32_t>;  // register, value

template <typename Log>
std::vector<Write> RegisterWrites(const Log& log) {
  std::vector<Write> writes;
  for (const auto& request : log) {
    if (request.command != 6 || request.data.size() != 5) continue;
    const auto& d = request.data;
    writes.push_back(
        {d[0], uint32_t(d[1]) | uint32_t(d[2]) << 8 | uint32_t(d[3]) << 16 | uint32_t(d[4]) << 24});
  }
  return writes;
}

template <typename Log>
std::vector<int> Commands(const Log& log) {
  std::vector<int> commands;
  for (const auto& request : log) commands.push_back(request.command);
  return commands;
}

}  // namespace ombrix::app::testing
