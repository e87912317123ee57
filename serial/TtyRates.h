// The kernel's arbitrary-rate interface (termios2). Its header clashes with
// <termios.h>, so it lives in TtyRates.cpp alone and talks in plain integers.
#pragma once

#include <cstdint>

namespace ombrix::serial::detail {

// Sets both directions to `rate`, whatever it is; the rest of the line stays.
bool SetCustomRate(int fd, uint32_t rate);

// Puts back the kernel's rates under the speed bits already in force; only
// matters when those bits say "custom rate".
bool SetKernelRates(int fd, uint32_t inputRate, uint32_t outputRate);

// The rates the kernel runs the line at.
bool GetKernelRates(int fd, uint32_t* inputRate, uint32_t* outputRate);

// True when these termios control flags select a custom rate in either
// direction.
bool UsesCustomRate(unsigned int cflag);

}  // namespace ombrix::serial::detail
