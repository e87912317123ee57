// ombrix-sim: a simulated Ombrix-5 on a pseudo-terminal, steered through
// commands on standard input.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "sim/Simulator.h"

namespace {

using ombrix::sim::Fault;
using ombrix::sim::Simulator;

constexpr char kUsage[] =
    "Usage: ombrix-sim [OPTION]...\n"
    "A simulated Ombrix-5 pulse generator on a pseudo-terminal. It answers link frames\n"
    "as the instrument does and misbehaves on request. When ready it prints\n"
    "\"slave PATH\" (the pseudo-terminal) and, with --link, \"link PATH\" on standard output.\n"
    "\n"
    "Options:\n"
    "  --link PATH         keep a symbolic link at PATH pointing at the slave side, for\n"
    "                      example OMBRIX_COM1=PATH; missing parent folders are created,\n"
    "                      an old link there is replaced, and the link is removed on exit\n"
    "  --info TEXT         answer Get info with TEXT (at most 255 bytes) instead of the\n"
    "                      built-in text, which tells whether the FPGA is loaded\n"
    "  --fpga FILE         expect the contents of FILE as the FPGA image\n"
    "                      (default: the built-in 64 KiB image)\n"
    "  --baud N            pace replies at N baud, 10 bits per byte: a reply starts once\n"
    "                      the request would have crossed the line (default: no pacing)\n"
    "  --log               print every request and reply on standard error\n"
    "  --write-image FILE  write the built-in 64 KiB FPGA image to FILE and exit\n"
    "  --version           show the version and exit\n"
    "  --help              show this text and exit\n"
    "\n"
    "Commands on standard input, one per line:\n"
    "  fault NAME [COUNT] [ARG]\n"
    "                      misbehave for the next COUNT requests (default, or a negative\n"
    "                      COUNT: until cleared); a new fault replaces the one in force:\n"
    "      silent          no reply (the request is ignored)\n"
    "      busy            error reply with the request's command, cause 2\n"
    "      not-ready       error reply with the request's command, cause 3\n"
    "      bad-crc         the reply's CRC byte is wrong\n"
    "      truncated       the reply stops before its CRC byte\n"
    "      garbage         ARG bytes of noise (never 0xC0) before the reply (default 32)\n"
    "      slow            a gap of ARG ms between reply bytes (default 20)\n"
    "      late            the reply starts ARG ms late (default 150)\n"
    "      long            the reply carries 255 data bytes\n"
    "      unplug, reset   the same as the commands below\n"
    "  clear               switch the fault off\n"
    "  unplug              the pseudo-terminal goes away and the link with it\n"
    "  plug                a new pseudo-terminal comes back at the same link\n"
    "  reset               forget the FPGA image and every register (power cycle)\n"
    "  regs                print the FPGA state and the 20 registers\n"
    "  quit                stop and exit\n"
    "At the end of standard input the simulator keeps serving; SIGINT and SIGTERM\n"
    "end it cleanly too.\n";

// Accepts only a whole decimal number within [min, max]. Input such as "12x" or an empty string
// fails, and so does "--baud 0", which is below min 1. On failure *value is left as it was, so the
// caller's default survives.
bool ParseNumber(const std::string& text, long min, long max, long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtol sets errno only on overflow, so a stale value left from an earlier call would reject
  // good input.
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *value = v;
  return true;
}

// Prints the lines that the usage text promises once the simulator is ready. The flush matters
// because standard output is fully buffered when it is a pipe, and a reader waiting for the line
// would otherwise wait forever.
void PrintSlave(const Simulator& sim, const std::string& link) {
  std::printf("slave %s\n", sim.SlavePath().c_str());
  if (!link.empty()) std::printf("link %s\n", link.c_str());
  std::fflush(stdout);
}

// Carries out one command line. False for quit.
bool RunCommand(Simulator& sim, const std::string& line, const std::string& link) {
  std::istringstream words(line);
  std::string command;
  // A blank or whitespace-only line is ignored without any reply.
  if (!(words >> command)) return true;
  std::vector<std::string> args{std::istream_iterator<std::string>(words),
                                std::istream_iterator<std::string>()};
  const auto fail = [&](const std::string& why) { std::fprintf(stderr, "ombrix-sim: %s\n", why.c_str()); };

  // "quit" followed by arguments is not a quit; it falls through to the bad-command report.
  if (command == "quit" && args.empty()) return false;
  // "fault" with no arguments, or with more than three, skips this block and is reported as a bad
  // command further down.
  if (command == "fault" && !args.empty() && args.size() <= 3) {
    // These two are rewritten into the plain commands so they run the same branches below.
    // Clearing args drops any COUNT, so "fault unplug 3" acts as "unplug".
    if (args[0] == "unplug" || args[0] == "reset") {
      command = args[0];
      args.clear();
    } else {
      Fault fault;
      // An omitted COUNT stays -1, which the usage text describes as lasting until cleared.
      long count = -1, arg = 0;
      if (!ombrix::sim::ParseFault(args[0], &fault)) {
        fail("unknown fault: " + args[0]);
      } else if (args.size() >= 2 && !ParseNumber(args[1], -1000000000L, 1000000000L, &count)) {
        fail("bad count: " + args[1]);
      } else if (args.size() >= 3 && !ParseNumber(args[2], 0, 1000000000L, &arg)) {
        fail("bad argument: " + args[2]);
      } else {
        sim.SetFault(fault, static_cast<int>(count), static_cast<int>(arg));
        std::printf("ok\n");
      }
      // This flush covers both the ok reply and the failure path, which returns early and skips
      // the flush at the end.
      std::fflush(stdout);
      return true;
    }
  }
  // Every other command takes no arguments, so a line such as "clear now" is rejected.
  if (!args.empty()) {
    fail("bad command: " + line);
  } else if (command == "clear") {
    sim.Clear();
    std::printf("ok\n");
  } else if (command == "unplug") {
    sim.Unplug();
    std::printf("ok\n");
  } else if (command == "plug") {
    sim.Plug();
    // A successful plug replies with the slave line, and "link PATH" when one was given, instead
    // of "ok". This is how a reader learns the new pseudo-terminal path.
    if (sim.Plugged())
      PrintSlave(sim, link);
    else
      fail("plug failed");
  } else if (command == "reset") {
    sim.Reset();
    std::printf("ok\n");
  } else if (command == "regs") {
    // Each register prints as zero-padded hex and as decimal. For example, register 3 holding 255
    // prints as "reg  3 0x000000FF 255".
    std::printf("fpga %s\n", sim.FpgaLoaded() ? "loaded" : "not loaded");
    const auto regs = sim.Registers();
    for (std::size_t i = 0; i < regs.size(); ++i)
      std::printf("reg %2zu 0x%08X %u\n", i, static_cast<unsigned>(regs[i]), static_cast<unsigned>(regs[i]));
  } else {
    fail("bad command: " + line);
  }
  std::fflush(stdout);
  return true;
}

// Serves until quit or a signal; reads commands while standard input lasts.
void CommandLoop(Simulator& sim, int signals, const std::string& link) {
  bool stdinOpen = true;
  std::string pending;
  for (;;) {
    // poll ignores an entry whose fd is negative. Once standard input has ended, the loop watches
    // only the signalfd and blocks until a signal arrives.
    pollfd fds[2] = {{signals, POLLIN, 0}, {stdinOpen ? STDIN_FILENO : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the signalfd ends serving. The pending signal is never read, because the
    // process exits soon after.
    if (fds[0].revents) return;
    if (!fds[1].revents) continue;
    char buffer[512];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // At end of input, or on a read error, a last line with no newline still runs. A final "quit"
    // without a newline therefore still stops the program.
    if (n <= 0) {
      stdinOpen = false;  // keep serving in the background
      if (!pending.empty() && !RunCommand(sim, pending, link)) return;
      continue;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    // A single read may hold several lines or only part of one. Complete lines run in order, and
    // any partial tail waits in pending for the next read.
    for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      if (!RunCommand(sim, line, link)) return;
    }
  }
}

// An empty file still returns true with an empty vector, so the caller must check for emptiness
// itself. Reaching the end of the file is expected, so only bad() counts as a read error.
bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

}  // namespace

int main(int argc, char** argv) {
  ombrix::sim::Options options;
  std::string writeImage;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the next argument as this option's value and advances i so that the value is not
    // parsed as an option. A missing value exits with status 2, the same as an unknown option.
    const auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "ombrix-sim: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      *out = argv[++i];
    };
    std::string text;
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("ombrix-sim %s\n", OMBRIX_VERSION);
      return 0;
    } else if (arg == "--link") {
      value(&options.linkPath);
    } else if (arg == "--info") {
      value(&options.info);
    } else if (arg == "--log") {
      options.log = true;
    } else if (arg == "--write-image") {
      value(&writeImage);
    } else if (arg == "--baud") {
      value(&text);
      long baud = 0;
      // The upper bound fits in uint32_t, so the cast below keeps the value.
      if (!ParseNumber(text, 1, 100000000L, &baud)) {
        std::fprintf(stderr, "ombrix-sim: bad baud rate: %s\n", text.c_str());
        return 2;
      }
      options.baud = static_cast<uint32_t>(baud);
    } else if (arg == "--fpga") {
      value(&text);
      if (!ReadFile(text, &options.image) || options.image.empty()) {
        std::fprintf(stderr, "ombrix-sim: cannot read a non-empty FPGA image from %s\n", text.c_str());
        return 1;
      }
    } else {
      std::fprintf(stderr, "ombrix-sim: unknown option %s\n\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }

  // This check runs only after every option has been parsed, so any other valid options are parsed
  // and then ignored. The program exits before signal setup and before the simulator starts.
  if (!writeImage.empty()) {
    const auto& image = ombrix::sim::BuiltinImage();
    std::ofstream file(writeImage, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    // The stream is closed before its state is tested, so a failure while flushing the data is
    // also reported.
    file.close();
    if (!file) {
      std::fprintf(stderr, "ombrix-sim: cannot write %s\n", writeImage.c_str());
      return 1;
    }
    return 0;
  }

  // The signals are taken through a signalfd; block them before the serving
  // thread starts so that it inherits the mask.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  // SIGHUP is included in the mask, so it also reaches the signalfd and ends the command loop like
  // SIGINT and SIGTERM.
  sigaddset(&mask, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  // With SIGPIPE ignored, writing to a closed pipe returns an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);
  const int signals = signalfd(-1, &mask, SFD_CLOEXEC);
  if (signals < 0) {
    std::fprintf(stderr, "ombrix-sim: signalfd: %s\n", std::strerror(errno));
    return 1;
  }

  // The link path is copied here because options is moved into the simulator on the next line.
  const std::string link = options.linkPath;
  Simulator sim(std::move(options));
  std::string error;
  if (!sim.Start(&error)) {
    std::fprintf(stderr, "ombrix-sim: %s\n", error.c_str());
    return 1;
  }
  // The slave line appears only after Start has succeeded, so a reader that sees it can open the
  // path.
  PrintSlave(sim, link);
  CommandLoop(sim, signals, link);
  // The simulator is stopped before the signalfd is closed, and the exit status is 0 whether quit
  // or a signal ended the loop.
  sim.Stop();
  close(signals);
  return 0;
}
