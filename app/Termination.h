// SIGTERM and SIGINT (a logout, Ctrl+C in the terminal) end the panel the
// way its Exit item does: the window closes, so the settings are saved and
// the port closed.
//
// The signal handler only writes one byte into a pipe; a socket notifier on
// the other end runs the closing on the application's thread, where Qt and
// the settings file may be used.
#pragma once

#include <QObject>

#include <csignal>
#include <functional>

class QSocketNotifier;

namespace ombrix::app {

class TerminationSignals : public QObject {
 public:
  // Catches SIGTERM and SIGINT from now on and runs `onSignal` on the
  // thread that owns this object (the application's) for each. One object
  // at a time: a second one throws std::logic_error; a failing pipe throws
  // std::runtime_error.
  explicit TerminationSignals(std::function<void(int signal)> onSignal, QObject* parent = nullptr);
  // Puts the handlers found at construction back.
  ~TerminationSignals() override;

  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  void Drain();

  std::function<void(int)> onSignal_;
  int readFd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
  struct sigaction oldTerm_ {};
  struct sigaction oldInt_ {};
};

}  // namespace ombrix::app
