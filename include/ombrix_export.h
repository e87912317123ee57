/* Export marker shared by the Ombrix libraries.
 *
 * The libraries are built with hidden visibility; only declarations marked
 * OMBRIX_EXPORT in the public headers leave them. */
#ifndef OMBRIX_EXPORT_H
#define OMBRIX_EXPORT_H

#if defined(__GNUC__)
#define OMBRIX_EXPORT __attribute__((visibility("default")))
#else
#define OMBRIX_EXPORT
#endif

#endif
