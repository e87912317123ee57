#include "app/Termination.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ombrix::app {
namespace {

// The write end of the pipe, for the handler; -1 while no object exists.
volatile std::sig_atomic_t gWriteFd = -1;

extern "C" void OnTerminationSignal(int signal) {
  const int saved = errno;
  const int fd = gWriteFd;
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signal);
    // A full pipe already holds a wake-up: losing this byte loses nothing.
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void(int)> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
  if (gWriteFd >= 0) throw std::logic_error("termination signals are caught already");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error(std::string("Cannot catch termination signals: ") + std::strerror(errno));
  readFd_ = fds[0];
  gWriteFd = fds[1];

  notifier_ = new QSocketNotifier(readFd_, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { Drain(); });

  struct sigaction action {};
  action.sa_handler = &OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls go on: the closing happens in the event loop.
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, &oldTerm_);
  sigaction(SIGINT, &action, &oldInt_);
}

TerminationSignals::~TerminationSignals() {
  sigaction(SIGTERM, &oldTerm_, nullptr);
  sigaction(SIGINT, &oldInt_, nullptr);
  const int writeFd = gWriteFd;
  gWriteFd = -1;
  ::close(writeFd);
  delete notifier_;
  ::close(readFd_);
}

void TerminationSignals::Drain() {
  unsigned char bytes[16];
  for (;;) {
    const ssize_t n = ::read(readFd_, bytes, sizeof bytes);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      try {
        if (onSignal_) onSignal_(bytes[i]);
      } catch (...) {
        // Nothing may leave a Qt slot; the closing reports its own errors.
      }
    }
  }
}

}  // namespace ombrix::app
