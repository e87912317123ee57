/* Somebody else's program on the installed libraries: built by the
 * packaging test through pkg-config and through find_package(Ombrix).
 * Prints the handle library's version, a port name the device library
 * knows and the number of parameters: "1.0.0 USB1 28". */
#include <ombrix.h>
#include <ombrix_handle.h>
#include <stdio.h>

int main(void) {
  const char* port = NULL;
  Ombrix_GetPortName(Ombrix_GetPortNumber("USB1"), &port);
  printf("%s %s %d\n", ombrix_version(), port ? port : "(none)", ombrix_parameter_count());
  return 0;
}
