/* Korrin32: link frames over a serial port.
 *
 * One port at a time, kept inside the library; there are no handles. Every
 * result is a flag: 1 success, 0 failure; no error texts, no exceptions.
 * Calls are not thread-safe: use the library from one thread at a time.
 *
 * Port names: an environment variable OMBRIX_<NAME> (OMBRIX_COM1=/dev/ttyUSB0)
 * wins; a name that begins with "/" is a device path; "COM1" to "COM4"
 * otherwise mean /dev/ttyS0 to /dev/ttyS3. */
#ifndef KORRIN32_H
#define KORRIN32_H

#include <stdbool.h>
#include <stdint.h>

#include "ombrix_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* True when the named port exists and can be opened now (nobody holds it,
 * this process included). The port is released again at once; the open
 * port, if any, is not touched. */
OMBRIX_EXPORT bool AccessCOM(const char* name);

/* Opens the port exclusively, saves its line settings, and sets it up raw,
 * 8N1 at `rate`, DTR off, RTS on, software flow control off, hardware flow
 * control as found; then empties both queues. False at the first step that
 * fails; a port that did open stays held until CloseCOM. Does not close a
 * port that is already open. */
OMBRIX_EXPORT bool OpenCOM(const char* name, uint32_t rate);

/* Puts back the line settings saved by OpenCOM and closes the port. False
 * when no port is open (a second CloseCOM) or the restore fails; a failed
 * restore leaves the port open. */
OMBRIX_EXPORT bool CloseCOM(void);

/* Encodes one link frame and writes it in one piece. 1 when every byte went
 * out within 1000 ms, else 0 (also when no port is open). `data` is not read
 * when `length` is 0. */
OMBRIX_EXPORT int32_t TxFrame(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data);

/* Receives one link frame, waiting at most `timeout_ms` for each byte.
 * `data` must have room for 255 bytes. 1 for a whole frame with a correct
 * CRC; 0 otherwise, with the out-values holding what had arrived. */
OMBRIX_EXPORT int32_t RxFrame(uint32_t timeout_ms, uint8_t* address, uint8_t* command, uint8_t* length,
                              uint8_t* data);

/* Modem-line and queue wrappers. Codes and bits are the classic serial API's
 * own: SetModLns escape codes 1..9 (SETXOFF 1, SETXON 2, SETRTS 3, CLRRTS 4,
 * SETDTR 5, CLRDTR 6, RESETDEV 7, SETBREAK 8, CLRBREAK 9); GetModLns status
 * bits CTS 0x10, DSR 0x20, RING 0x40, RLSD 0x80; event mask bits RXCHAR 0x1,
 * RXFLAG 0x2, TXEMPTY 0x4, CTS 0x8, DSR 0x10, RLSD 0x20, BREAK 0x40,
 * ERR 0x80, RING 0x100. Each returns 1 when the call succeeded, 0 otherwise
 * (always 0 while no port is open). */
OMBRIX_EXPORT int32_t SetModLns(uint32_t function_code);
OMBRIX_EXPORT int32_t GetModLns(uint32_t* modem_status);
/* Aborts pending I/O and empties both queues. */
OMBRIX_EXPORT int32_t PurgeCOM(void);
/* Waits until everything written has gone out. */
OMBRIX_EXPORT int32_t FlushCOM(void);
OMBRIX_EXPORT int32_t GetMaskCOM(uint32_t* event_mask);
OMBRIX_EXPORT int32_t SetMaskCOM(uint32_t event_mask);
/* Blocks until an event of the mask occurs; stores the events seen. */
OMBRIX_EXPORT int32_t WaitEventCOM(uint32_t* events);

#ifdef __cplusplus
}
#endif

#endif
