// The program ombrix-sim, run as scripts and the demo run it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/Simulator.h"
#include "sim/TestClient.h"
#include "sim/TestProgram.h"

namespace ombrix::sim {
namespace {

using ombrix::testing::ScratchFolder;
using testkit::Bytes;
using testkit::Program;
using testkit::RawClient;
using testkit::Received;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// lstat does not follow a symbolic link, so a link whose target is gone still counts as existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Each row ends the program in a different way. In every case it must exit with status 0 and
// remove its link path.
TEST(SimProgram, ServesAtItsLinkUntilToldToEnd) {
  struct Case {
    const char* what;
    bool closeInput;  // the program must go on serving after the end of its input
    int signal;       // 0: the quit command
  };
  const Case cases[] = {
      {"quit", false, 0},
      {"SIGTERM after the end of the input", true, SIGTERM},
      {"SIGINT", false, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder dir;
    // The link lies in folders the scratch folder does not have yet, so the program must create
    // them before it reports the link.
    const std::string link = dir.path() + "/ombrix/dev/COM1";
    Program program({"--link", link});
    ASSERT_TRUE(program.Running());
    ASSERT_TRUE(program.ReadUntil("link " + link + "\n", 10000ms)) << program.Output();
    // The first line the program prints names the pseudo-terminal's slave side.
    EXPECT_EQ(program.Output().rfind("slave /dev/pts/", 0), 0u) << program.Output();
    // With its input closed before the client connects, the program must still answer; only the
    // signal later ends it.
    if (c.closeInput) program.CloseInput();

    {
      RawClient client(link);
      ASSERT_TRUE(client.IsOpen());
      const Received r = client.Exchange(3, {});
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(std::string(r.data.begin(), r.data.end()).rfind("Ombrix-5", 0), 0u);
    }

    if (c.signal)
      program.Signal(c.signal);
    else
      program.Say("quit\n");
    EXPECT_EQ(program.Wait(10000ms), 0);
    EXPECT_FALSE(Exists(link));
  }
}

TEST(SimProgram, CommandsSteerTheInstrument) {
  ScratchFolder dir;
  const std::string link = dir.path() + "/COM2";
  Program program({"--link", link});
  ASSERT_TRUE(program.ReadUntil("link " + link + "\n", 10000ms)) << program.Output();
  auto client = std::make_unique<RawClient>(link);
  ASSERT_TRUE(client->IsOpen());
  // The helper reads register 0 and returns the cause byte when the reply has exactly one data
  // byte, and -1 otherwise. With the FPGA not loaded, an undisturbed read gives cause 3.
  const auto cause = [&] {
    const Received r = client->Exchange(7, {0});
    return r.ok && r.data.size() == 1 ? r.data[0] : -1;
  };

  // The unknown fault name gets no "ok"; only the busy line answers. That fault lasts one request,
  // giving cause 2, and then the plain cause 3 returns.
  program.Say("fault nonsense\nfault busy 1\n");
  ASSERT_TRUE(program.ReadUntil("ok\n", 10000ms));
  EXPECT_EQ(cause(), 2);
  EXPECT_EQ(cause(), 3) << "not loaded: the fault lasted one request";

  // The clear command drops the late fault before any request meets it, so the next read gets
  // cause 3 without the delay.
  program.Say("fault late 1 5000\nclear\n");
  ASSERT_TRUE(program.ReadUntil("ok\nok\n", 10000ms));
  EXPECT_EQ(cause(), 3);

  program.Say("regs\n");
  // The regs command lists each register down to number 19 and tells the FPGA state.
  ASSERT_TRUE(program.ReadUntil("reg 19 0x00000000 0\n", 10000ms)) << program.Output();
  EXPECT_NE(program.Output().find("fpga not loaded\n"), std::string::npos);

  // Unplugging hangs up the open client, and plugging reports the link again. The old client is
  // not reused; a new one opens the link.
  program.Say("unplug\n");
  ASSERT_TRUE(program.ReadUntil("ok\n", 10000ms));
  EXPECT_TRUE(client->HungUp(1000ms));
  program.Say("plug\n");
  ASSERT_TRUE(program.ReadUntil("link " + link + "\n", 10000ms)) << program.Output();
  client = std::make_unique<RawClient>(link);
  ASSERT_TRUE(client->IsOpen());
  EXPECT_EQ(cause(), 3);

  program.Say("quit\n");
  EXPECT_EQ(program.Wait(10000ms), 0);
}

TEST(SimProgram, WritesTheBuiltinImageAndTakesAnotherFromAFile) {
  ScratchFolder dir;
  const std::string written = dir.path() + "/builtin.fpga";
  {
    // With --write-image the program only writes the built-in image to the file and exits 0.
    Program program({"--write-image", written});
    EXPECT_EQ(program.Wait(10000ms), 0);
    std::ifstream file(written, std::ios::binary);
    const Bytes bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    EXPECT_TRUE(bytes == BuiltinImage()) << "the image file differs from the built-in image";
  }

  const std::string own = dir.path() + "/own.fpga";
  // The bytes 0xC0 and 0xDB in this image exercise the escaping on its way through the link.
  const Bytes image{0x01, 0xC0, 0xDB, 0x02};
  std::ofstream(own, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
  const std::string link = dir.path() + "/COM3";
  Program program({"--link", link, "--fpga", own, "--info", "Ombrix-5 from a file", "--log"});
  ASSERT_TRUE(program.ReadUntil("link " + link + "\n", 10000ms)) << program.Output();
  RawClient client(link);
  ASSERT_TRUE(client.IsOpen());
  EXPECT_TRUE(client.Exchange(4, {}).ok);
  // The whole image goes in one chunk, so the reply's progress is 1, which means complete.
  const Received r = client.Exchange(5, image);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data, (Bytes{0, 1}));
  const Received info = client.Exchange(3, {});
  // The --info text replaces the built-in text, which would otherwise tell the FPGA state.
  EXPECT_EQ(std::string(info.data.begin(), info.data.end()), "Ombrix-5 from a file");
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(10000ms), 0);
}

TEST(SimProgram, HelpDocumentsEveryOptionAndCommand) {
  Program program({"--help"});
  EXPECT_EQ(program.Wait(10000ms), 0);
  const char* words[] = {
      "--link PATH", "--info TEXT", "--fpga FILE", "--baud N", "--log",     "--write-image FILE",
      "--help",      "fault NAME",  "silent",      "busy",     "not-ready", "bad-crc",
      "truncated",   "garbage",     "slow",        "late",     "long",      "clear",
      "unplug",      "plug",        "reset",       "regs",     "quit",      "SIGTERM"};
  // Each option and command must appear somewhere in the help output.
  for (const char* word : words) EXPECT_NE(program.Output().find(word), std::string::npos) << word;

  Program wrong({"--no-such-option"});
  // An unknown option ends the program with status 2.
  EXPECT_EQ(wrong.Wait(10000ms), 2);
}

}  // namespace
}  // namespace ombrix::sim
