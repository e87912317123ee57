/* OmbrixP32: drive an Ombrix-5 pulse generator.
 *
 * The library keeps one selected port and at most one open link; there are
 * no handles. Functions that return bool give true on success. On failure
 * they record one line of error text, which Ombrix_GetLastError hands out,
 * except where a comment below says otherwise. Texts handed out stay owned by
 * the library. All calls block until the instrument has answered (at most
 * 100 ms of silence per reply byte) and must come from one thread.
 *
 * Ports: 0 "None", 1..4 "USB1".."USB4" (USB bridge index 0..3, 500000 baud),
 * 5..8 "COM1".."COM4" (serial, 115200 baud). See korrin32.h and udrel32.h
 * for how a name reaches a device (OMBRIX_COM1=/dev/ttyUSB0 and so on).
 *
 * Times are microseconds; the instrument counts 10 ns ticks. */
#ifndef OMBRIX_H
#define OMBRIX_H

#include <stdbool.h>
#include <stdint.h>

#include "ombrix_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Ports ---------------------------------------------------------------
 * Port operations record no error text. */

/* The port number whose name equals `name` exactly (case-sensitive);
 * 0 for any other text. */
OMBRIX_EXPORT int32_t Ombrix_GetPortNumber(const char* name);

/* Stores the port's name ("None" for any number outside 0..8). */
OMBRIX_EXPORT void Ombrix_GetPortName(int32_t port, const char** name);

/* True when the port (1..8) can be opened now. Touches no port state. */
OMBRIX_EXPORT bool Ombrix_AccessPort(int32_t port);

/* Selects the port (1..8) and opens its link. The port stays selected when
 * the open fails, so later requests retry it; call Ombrix_ClosePort to give
 * it up. Does not close a link that is already open: close first. */
OMBRIX_EXPORT bool Ombrix_OpenPort(int32_t port);

/* Closes the link and forgets the selected port. Harmless when none is. */
OMBRIX_EXPORT void Ombrix_ClosePort(void);

/* ---- Errors -------------------------------------------------------------- */

/* Stores the address of the last recorded error text: an operation prefix
 * and a cause, such as "Tx data error: device busy." or
 * "IO error: device not responding". Empty until the first error; a success
 * does not clear it. The address stays the same for the library's life. */
OMBRIX_EXPORT void Ombrix_GetLastError(const char** text);

/* ---- Requests -------------------------------------------------------------
 * Every request fails when no port is selected; that failure records
 * nothing and leaves the previous error text. When the link was lost, a
 * request first reopens it. A request that gets no reply records
 * "IO error: device not responding" and closes the link (the next request
 * reopens it); a refused request records the instrument's reason. */

/* Fetches the instrument's information text (it begins with "Ombrix-5").
 * On success stores the address of a zero-terminated text that stays valid
 * until the next request. */
OMBRIX_EXPORT bool Ombrix_GetInfo(const char** info);

/* Writes / reads one 32-bit register (0..19). */
OMBRIX_EXPORT bool Ombrix_TxDat(int32_t reg, int32_t value);
OMBRIX_EXPORT bool Ombrix_RxDat(int32_t reg, int32_t* value);

/* Uploads an FPGA configuration image in chunks of up to 200 bytes. True
 * only when the instrument reports the image complete. With no port
 * selected it sends nothing and returns false. */
OMBRIX_EXPORT bool Ombrix_ConfigFPGA(const void* data, int32_t length);

/* Parameter writes. A value out of range, or a unit out of range, records
 * "<operation> error: invalid parameters." and sends nothing.
 *   Ombrix_SetPeriod: generator 1..2, 0.02 .. 10000000 us
 *   Ombrix_SetDead:   external input 1..2, 0 .. 10000000 us
 *   Ombrix_SetDelay:  channel 1..5 (A..E), 0 .. 10000000 us
 *   Ombrix_SetPulse:  channel 1..5, duration 0.01 .. 10000000 us
 *   Ombrix_SetMode:   channel 1..5, mode 0..15 (bits 0-2 trigger source,
 *                     bit 3 inverted output)
 *   Ombrix_Enable:    enable flags, passed through (bit 0 auto generator 1,
 *                     bit 1 auto generator 2, bit 2 external input 1,
 *                     bit 3 external input 2) */
OMBRIX_EXPORT bool Ombrix_SetPeriod(int32_t generator, double microseconds);
OMBRIX_EXPORT bool Ombrix_SetDead(int32_t input, double microseconds);
OMBRIX_EXPORT bool Ombrix_SetDelay(int32_t channel, double microseconds);
OMBRIX_EXPORT bool Ombrix_SetPulse(int32_t channel, double microseconds);
OMBRIX_EXPORT bool Ombrix_SetMode(int32_t channel, int32_t mode);
OMBRIX_EXPORT bool Ombrix_Enable(int32_t flags);

#ifdef __cplusplus
}
#endif

#endif
