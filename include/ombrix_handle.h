/* libombrix: drive Ombrix-5 pulse generators through handles, by the
 * parameter names every Ombrix front shares.
 *
 * One handle is one instrument on its own port; a process may hold several.
 * Every function may be called from any thread: calls on one handle are
 * serialised, calls on different handles run in parallel.
 *
 * Results: functions that return int give OMBRIX_OK (0) on success and a
 * negative OMBRIX_E* code on failure: the code is the cause, to act on
 * (retry when busy, load an FPGA image when not ready, ...); the text is for
 * people and may change. After a failure on a handle, ombrix_last_error(handle)
 * tells why in words; failures of functions without a handle (open, setups,
 * the store) are told by ombrix_error_code() and ombrix_error(). Texts
 * handed out belong to the library and stay valid until the calling
 * thread's next call of the same function.
 *
 * Units: times in microseconds (the instrument's resolution is 0.01 us:
 * it holds whole 10 ns ticks, a value rounded to the nearest with halves up,
 * and every value read back is such a whole tick); switches 0 (off) or 1
 * (on); choices as an index or by name.
 *
 * Parameters (names match without regard to case):
 *   period1, period2     generator period, 0.02 .. 10000000 us
 *   enable1, enable2     generator runs
 *   dead1, dead2         external input dead time, 0 .. 10000000 us
 *   external1, external2 external input used
 *   delayA .. delayE     channel delay, 0 .. 10000000 us
 *   durationA .. E       channel pulse duration, 0.01 .. 10000000 us
 *   sourceA .. sourceE   off, gen1, gen2, ext1-rise, ext1-fall, ext2-rise, ext2-fall
 *   outputA .. outputE   pulse-high, pulse-low, level-high, level-low
 *
 * Register map (32-bit registers; n = channel 1..5): 0, 1 generator period
 * in 10 ns ticks - 1; 2, 3 dead time in ticks; 3n+1 delay in ticks; 3n+2
 * duration in ticks - 1; 3n+3 mode: bits 0-2 the source (0 off, 1 gen1,
 * 2 gen2, 3 ext1-rise, 4 ext1-fall, 5 ext2-rise, 6 ext2-fall), bit 3
 * inverts the output (pulse-low; level-high is 8 and level-low 0, with no
 * source); 19 enable flags (bit 0 generator 1, bit 1 generator 2, bit 2
 * input 1, bit 3 input 2). Registers take effect only once an FPGA image is
 * loaded, and loading one starts them afresh.
 *
 * Reading back: a mode register does not always tell source and output
 * apart (a level output carries no source). Where it agrees with what the
 * handle sent, ombrix_get reports what was sent; otherwise a code with a
 * source reads as that source with pulse-high or pulse-low, and a code
 * without one as source off with level-low (0) or level-high (8). After an
 * FPGA image loaded through the handle, every register is 0 and the handle
 * takes the mode registers as source off with pulse-high.
 *
 * The mode-register rule: a source or an output written alone (ombrix_set,
 * ombrix_set_text, a setup file naming one half) keeps the other half as the
 * register holds it. Where the handle did not send that register and the
 * register cannot tell the other half (a code without a source: level, or a
 * pulse with no trigger), the write is refused with OMBRIX_EINVAL, saying
 * which half to name too, and nothing is sent. */
#ifndef OMBRIX_HANDLE_H
#define OMBRIX_HANDLE_H

#include <stddef.h>

#include "ombrix_export.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  OMBRIX_OK = 0,
  OMBRIX_EINVAL = -1,     /* unknown parameter, port or value text; a null argument; a lone
                             source or output the register cannot keep: nothing was sent */
  OMBRIX_ERANGE = -2,     /* a value outside its limits: nothing was sent */
  OMBRIX_EDEVICE = -3,    /* the instrument refused for another reason (an invalid request,
                             an unknown error), or the port could not be opened otherwise */
  OMBRIX_EFILE = -4,      /* a file could not be read or written, or holds no valid setup */
  OMBRIX_ENOTREADY = -5,  /* the instrument has no FPGA image: its registers take nothing */
  OMBRIX_EBUSY = -6,      /* the instrument said it is busy: the request was not carried out */
  OMBRIX_ENOREPLY = -7,   /* the instrument did not answer (or its port went away) */
  OMBRIX_EPORTBUSY = -8,  /* ombrix_open: another program holds the port */
  OMBRIX_ENODEV = -9,     /* ombrix_open: no such device */
  OMBRIX_ENOTSERIAL = -10 /* ombrix_open: the path names no serial device */
};

typedef struct ombrix_handle ombrix_handle;
typedef struct ombrix_setup ombrix_setup;
typedef void (*ombrix_progress)(double fraction, void* context);

/* The library's version, "1.0.0". */
OMBRIX_EXPORT const char* ombrix_version(void);
/* The text of the calling thread's last failure of a function without a
 * handle; "" when there was none. */
OMBRIX_EXPORT const char* ombrix_error(void);
/* The code of that failure (why ombrix_open returned NULL: OMBRIX_EPORTBUSY,
 * OMBRIX_ENODEV, ...); OMBRIX_OK when there was none. */
OMBRIX_EXPORT int ombrix_error_code(void);
/* A short text for a code: "the instrument is busy"; "unknown error" for a
 * number that is no code. Never NULL; the text is static. */
OMBRIX_EXPORT const char* ombrix_strerror(int code);

/* ---- Parameters ------------------------------------------------------------ */

/* How many parameters there are (28); they are numbered 0 .. count-1. */
OMBRIX_EXPORT int ombrix_parameter_count(void);
/* The number of the parameter called `name`, or OMBRIX_EINVAL. */
OMBRIX_EXPORT int ombrix_parameter_index(const char* name);
/* The parameter's name, its kind (0 time, 1 switch, 2 choice), limits and
 * default. NULL / OMBRIX_EINVAL for a number out of range; null out-pointers
 * are skipped. */
OMBRIX_EXPORT const char* ombrix_parameter_name(int index);
OMBRIX_EXPORT int ombrix_parameter_info(int index, int* kind, double* min, double* max, double* def);
/* A choice parameter's choice: its name ("ext1-rise") and the front panel's
 * label ("Ext 1 Rise"); NULL when there is no such choice. */
OMBRIX_EXPORT const char* ombrix_choice_name(int index, int choice);
OMBRIX_EXPORT const char* ombrix_choice_label(int index, int choice);
/* Value text: parses "1.5us", "200ns", "on", "ext1-rise" (see the command
 * line) into the parameter's value; formats a value as "1.50 us", "on",
 * "ext1-rise". */
OMBRIX_EXPORT int ombrix_parse_value(int index, const char* text, double* value);
OMBRIX_EXPORT const char* ombrix_format_value(int index, double value);

/* ---- Instruments ----------------------------------------------------------- */

/* Every port name with the device it leads to and whether it can be opened
 * now, one line each: "<name>\t<device>\t<1 or 0>\n" (the device is empty
 * for a bridge on the USB bus). */
OMBRIX_EXPORT const char* ombrix_ports(void);

/* Opens the instrument on `port`: "COM1".."COM4", "USB1".."USB4" (mapped by
 * OMBRIX_COM1=/dev/... and so on) or an absolute device path. The port is
 * held exclusively until ombrix_close. NULL when it cannot be opened now;
 * ombrix_error_code() then tells why and ombrix_error() in words:
 *   OMBRIX_EINVAL      the name is neither a port name nor an absolute path
 *   OMBRIX_EPORTBUSY   another program holds it ("COM1 (/dev/ttyS0) is in use
 *                      by another program: pid 1234 (ombrixd)", the holder
 *                      named where the system tells)
 *   OMBRIX_ENODEV      no such device ("/dev/ttyUSB7: no such device")
 *   OMBRIX_ENOTSERIAL  not a serial device ("/etc/passwd is not a serial device")
 *   OMBRIX_EDEVICE     anything else the system refused (permissions, ...)
 *
 * `port` may also name an instrument that an ombrixd serves, as VISA names
 * network instruments (the words in any case, a board number after TCPIP
 * allowed, an IPv6 host in brackets):
 *   "TCPIP::host::5025::SOCKET"      raw SCPI on that TCP port
 *   "TCPIP::host[::inst0][::INSTR]"  VXI-11, device inst0 unless named
 * Such a handle holds no port: its calls travel to the server as SCPI, the
 * server judges them as it does every client's, and they fail with the same
 * codes (OMBRIX_ENOREPLY when the server does not answer within 5 s; the
 * next call connects again). Opening fails with OMBRIX_EINVAL for a
 * resource written wrong (the text says why), OMBRIX_ENODEV when no server
 * of ours answers there (connection refused, unknown host), OMBRIX_ENOREPLY
 * when it does not answer in time. ombrix_load_fpga and
 * ombrix_load_fpga_file fail with OMBRIX_EINVAL, sending nothing: the server
 * loads its own image. */
OMBRIX_EXPORT ombrix_handle* ombrix_open(const char* port);
/* Closes the port and frees the handle. NULL is harmless. */
OMBRIX_EXPORT void ombrix_close(ombrix_handle* handle);
/* The text of the last failure on the handle in this thread (with no
 * failure in this thread, of any thread's); "" when there was none. */
OMBRIX_EXPORT const char* ombrix_last_error(ombrix_handle* handle);

/* Every call on a handle that reaches the instrument fails with the cause
 * of the instrument's refusal: OMBRIX_EBUSY, OMBRIX_ENOTREADY, OMBRIX_ENOREPLY
 * (no answer: the next call reconnects), OMBRIX_EDEVICE for any other; and
 * with OMBRIX_EINVAL for a null handle or argument. */

/* The instrument's information text (it begins with "Ombrix-5"). */
OMBRIX_EXPORT int ombrix_info(ombrix_handle* handle, const char** text);

/* Writes one parameter: checks it against its limits (OMBRIX_ERANGE, nothing
 * sent), then writes its register. Setting a source keeps the channel's
 * output form and the reverse, under the mode-register rule above
 * (OMBRIX_EINVAL, nothing sent, where the register cannot tell the other
 * half); setting a switch keeps the other three. The value text of
 * ombrix_set_text that does not parse is OMBRIX_EINVAL. */
OMBRIX_EXPORT int ombrix_set(ombrix_handle* handle, const char* name, double value);
OMBRIX_EXPORT int ombrix_set_text(ombrix_handle* handle, const char* name, const char* text);
/* Reads one parameter back from its register: the value in force, times as
 * whole 10 ns ticks (1.234 us written reads back as 1.23). */
OMBRIX_EXPORT int ombrix_get(ombrix_handle* handle, const char* name, double* value);

/* Sends a whole setup in the send-all order (periods, dead times, each
 * channel's delay, duration and mode, the enable flags), after checking every
 * value (OMBRIX_ERANGE, nothing sent); stops at the first write the
 * instrument refuses. */
OMBRIX_EXPORT int ombrix_apply(ombrix_handle* handle, const ombrix_setup* setup);
/* Sends what a setup file names, and only that, in the send-all order: the
 * times it names, and each mode register and the enable flags that a named
 * source, output or switch shares, the parts the file does not name kept
 * as the instrument holds them (the mode-register rule above applies). The
 * file is read strictly, as ombrix_setup_load reads it: OMBRIX_EFILE, nothing
 * sent, for a file that cannot be read or is refused (ombrix_last_error
 * names the file and the line); OMBRIX_ERANGE, nothing sent, for a value
 * outside its limits. */
OMBRIX_EXPORT int ombrix_apply_file(ombrix_handle* handle, const char* path);
/* A new setup holding what the handle last sent (the caller frees it). */
OMBRIX_EXPORT ombrix_setup* ombrix_sent_setup(ombrix_handle* handle);
/* The setup in force, in *out (a new setup the caller frees): every
 * register this handle has not written since ombrix_open (or the last FPGA
 * load) is read back, the others are as written; times are whole 10 ns
 * ticks. On failure *out is left as it was: OMBRIX_ENOTREADY without an FPGA
 * image, the other causes of a request. */
OMBRIX_EXPORT int ombrix_read_setup(ombrix_handle* handle, ombrix_setup** out);

/* Uploads an FPGA image, calling `progress` (may be NULL) with the fraction
 * offered so far after each chunk of 200 bytes, then, 100 ms later, sends the
 * safe setup (a new image starts with every register at 0, periods below
 * their limits). OMBRIX_OK only when the instrument reports the image
 * complete and took the safe setup; an empty image is refused with
 * OMBRIX_EINVAL before anything is sent (an empty upload would unload the
 * image in force). */
OMBRIX_EXPORT int ombrix_load_fpga(ombrix_handle* handle, const void* data, size_t length,
                                   ombrix_progress progress, void* context);
OMBRIX_EXPORT int ombrix_load_fpga_file(ombrix_handle* handle, const char* path, ombrix_progress progress,
                                        void* context);

/* ---- Setups ---------------------------------------------------------------- *
 * A setup holds a value for every parameter. Setup files are settings files
 * holding only the sections Auto, DeadTime and ChannelA..ChannelE, with the
 * front panel's keys (times in microseconds with "." as the decimal point,
 * switches 0 or 1, choices by index). A setup may be used from one thread at
 * a time. */

/* The safe setup: both generators and both external inputs off, every
 * channel without a trigger source (source off, pulse-high: its output
 * rests low), times at their defaults. Sent as it is, nothing runs. */
OMBRIX_EXPORT ombrix_setup* ombrix_setup_new(void);
OMBRIX_EXPORT ombrix_setup* ombrix_setup_copy(const ombrix_setup* setup);
OMBRIX_EXPORT void ombrix_setup_free(ombrix_setup* setup);
/* Reads a setup file strictly: NULL, with ombrix_error_code() OMBRIX_EFILE and
 * ombrix_error() naming the file and the line, when it cannot be read, holds
 * an unknown section or key, a key twice, a line that is no setting, a value
 * that does not convert or lies outside its limits, or names no parameter at
 * all. Parameters the file does not name take their safe values. */
OMBRIX_EXPORT ombrix_setup* ombrix_setup_load(const char* path);
/* Writes a setup file atomically: a failed save (OMBRIX_EFILE, ombrix_error
 * says why) leaves an existing file whole. A setup holding a value outside
 * its limits (one read back from an instrument may) is refused with
 * OMBRIX_ERANGE and writes nothing: the file could not be read again. */
OMBRIX_EXPORT int ombrix_setup_save(const ombrix_setup* setup, const char* path);
/* Gets and sets one value; set checks the limits (OMBRIX_ERANGE). An
 * unknown name is OMBRIX_EINVAL. */
OMBRIX_EXPORT int ombrix_setup_get(const ombrix_setup* setup, const char* name, double* value);
OMBRIX_EXPORT int ombrix_setup_set(ombrix_setup* setup, const char* name, double value);
/* OMBRIX_OK when every value lies within its limits, else OMBRIX_ERANGE and
 * ombrix_error names the first that does not. */
OMBRIX_EXPORT int ombrix_setup_validate(const ombrix_setup* setup);

/* ---- Named setups ----------------------------------------------------------- *
 * Kept in $XDG_CONFIG_HOME/Ombrix/setups (~/.config/Ombrix/setups). A name is
 * 1 to 64 letters, digits, '-', '_' or '.', not starting with '.'; other
 * names are refused (OMBRIX_EINVAL) and touch no file. Saving checks the
 * setup as ombrix_setup_save does (OMBRIX_ERANGE, nothing written). */
OMBRIX_EXPORT int ombrix_store_save(const char* name, const ombrix_setup* setup);
OMBRIX_EXPORT ombrix_setup* ombrix_store_load(const char* name);
OMBRIX_EXPORT int ombrix_store_delete(const char* name);
/* Every stored name, sorted, each followed by "\n" ("" for none); NULL
 * when the store's folder cannot be read (ombrix_error says why). */
OMBRIX_EXPORT const char* ombrix_store_names(void);

#ifdef __cplusplus
}
#endif

#endif
