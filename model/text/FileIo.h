// Whole-file reads and atomic whole-file replacement for the settings file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrix::model::text {

// Files above this size are refused on reading: no settings file comes near
// it, and refusing keeps memory bounded.
inline constexpr std::size_t kMaxFileSize = 64u * 1024u * 1024u;

// Reads the whole file into *text. False when there is no such file (also
// when a folder on the way is missing); throws std::runtime_error
// "Cannot open file <path>: <reason>" when it exists but cannot be read whole
// or is larger than kMaxFileSize.
bool ReadWholeFile(const std::string& path, std::string* text);

// Replaces the file at `path` with `text` so that a reader sees either the
// old or the new file, never a mix: a temporary file in the same folder is
// written, flushed and synced, renamed over the old one, and the folder
// synced. Where the file system allows it the temporary file is written
// unnamed and named "<path>.XXXXXX" only right before the rename, so that a
// process killed while saving almost never leaves it behind; elsewhere (or
// without /proc) it carries that name from the start. The
// new file keeps the old one's mode (0644 when new). A missing folder is
// created. An existing file that is marked read-only (or that the process
// may not write) is never replaced, also for root.
// On failure the temporary file is removed, the old file is left as it was
// and std::runtime_error says why: "Cannot create file <path>: <reason>",
// "Stream write error[: <reason>]" or "Cannot replace file <path>: <reason>".
void ReplaceFile(const std::string& path, std::string_view text);

// True when `path` (a file or a folder) exists, carries a write permission
// bit and the process may write it. The bit check makes a read-only mark
// count for root too.
bool IsWritable(const std::string& path);

}  // namespace ombrix::model::text
