// Only the kernel's own terminal header here: it defines struct termios2 and
// BOTHER, and clashes with the C library's <termios.h>.
#include "serial/TtyRates.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace ombrix::serial::detail {

bool SetCustomRate(int fd, uint32_t rate) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  // BOTHER in the output bits and nothing in the input bits: the kernel then
  // runs both directions at c_ospeed.
  t.c_cflag &= ~(CBAUD | CIBAUD);
  t.c_cflag |= BOTHER;
  t.c_ispeed = rate;
  t.c_ospeed = rate;
  return ioctl(fd, TCSETS2, &t) == 0;
}

bool SetKernelRates(int fd, uint32_t inputRate, uint32_t outputRate) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  t.c_ispeed = inputRate;
  t.c_ospeed = outputRate;
  return ioctl(fd, TCSETS2, &t) == 0;
}

bool GetKernelRates(int fd, uint32_t* inputRate, uint32_t* outputRate) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  *inputRate = t.c_ispeed;
  *outputRate = t.c_ospeed;
  return true;
}

bool UsesCustomRate(unsigned int cflag) {
  return (cflag & CBAUD) == BOTHER || ((cflag & CIBAUD) >> IBSHIFT) == BOTHER;
}

}  // namespace ombrix::serial::detail
