/* Udrel32: link frames over the instrument's USB-serial bridge.
 *
 * One device at a time, kept inside the library; there are no handles.
 * Every result is a flag: 1 success, 0 failure; no error texts, no
 * exceptions. Calls are not thread-safe.
 *
 * Device index n is the n-th bridge found on the USB bus, unless the
 * environment variable OMBRIX_USB<n+1> (n = 0..3) names a device path, which
 * is then opened as a tty instead (a bridge bound to the kernel's serial
 * driver, /dev/ttyUSB0, or the simulator). */
#ifndef UDREL32_H
#define UDREL32_H

#include <stdbool.h>
#include <stdint.h>

#include "ombrix_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* True when the device with this index can be opened now; it is closed again
 * at once and the open device, if any, is not touched. */
OMBRIX_EXPORT bool AccessUSB(int32_t index);

/* Opens the device and sets it to `rate`, 8N1, read and write time-outs of
 * 1000 ms, both buffers purged. False at the first step that fails; a device
 * that did open stays held until CloseUSB. */
OMBRIX_EXPORT bool OpenUSB(int32_t index, uint32_t rate);

/* Closes the device. False when none is open (a second CloseUSB). */
OMBRIX_EXPORT bool CloseUSB(void);

/* Empties the device's receive and transmit buffers. */
OMBRIX_EXPORT bool PurgeUSB(void);

/* Encodes one link frame and writes it in one piece; true when every byte
 * went out. `data` is not read when `length` is 0. */
OMBRIX_EXPORT bool TxFrameUSB(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data);

/* Receives one link frame, waiting at most `timeout_ms` for each byte (the
 * write time-out goes back to 1000 ms). `data` must have room for 255 bytes.
 * 1 for a whole frame with a correct CRC, else 0. */
OMBRIX_EXPORT int32_t RxFrameUSB(uint32_t timeout_ms, uint8_t* address, uint8_t* command, uint8_t* length,
                                 uint8_t* data);

#ifdef __cplusplus
}
#endif

#endif
