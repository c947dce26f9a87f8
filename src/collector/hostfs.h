// Small readers of the observed host's file system shared by the process,
// network and filesystem collectors, and the number parsers their text
// parsers use. Every function is pure or touches only the path it is given;
// all are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace quorvik::collector::hostfs {

struct DirEntry {
  std::string name;
  unsigned char type = 0;  // DT_* of the entry itself (DT_UNKNOWN when the file system won't say)
};

// The entries of directory `path` without "." and "..", in ascending
// byte-wise order of their names. Failure: "open PATH: cause" or
// "readdirent PATH: cause".
Result<std::vector<DirEntry>> ListDir(const std::string& path);

// Same as ListDir but in the order the kernel returns them; for callers
// whose result does not depend on the order.
Result<std::vector<DirEntry>> ListDirUnsorted(const std::string& path);

// The text of symbolic link `path`. Failure: "readlink PATH: cause".
Result<std::string> ReadLink(const std::string& path);

// Calls `fn` with the text of every symbolic link in directory `path`
// (entries in the order the kernel returns them, "." and ".." left out),
// skipping links that cannot be read. False when the directory cannot be
// opened or listed to its end; `fn` may have been called by then, so a
// caller that wants all or nothing keeps the results until it returns true.
// The links are read relative to the open directory, which spares the
// kernel a walk of the full path for each.
bool ForEachLinkText(const std::string& path, const std::function<void(std::string_view)>& fn);

// Executable link text without a trailing " (deleted)", which the kernel
// adds when the file was removed or replaced after the process started.
std::string StripDeleted(std::string_view link);

// The text after the last "/" (the whole text when there is none).
std::string LastPathElement(std::string_view path);

// The process id named by a /proc entry: decimal digits only, so that
// "self", "net" and signed or spaced names are skipped.
std::optional<int64_t> ParsePidName(std::string_view name);

// A decimal integer with an optional sign that fits in 64 signed bits;
// nothing else (no spaces, no empty text).
std::optional<int64_t> ParseDecimal(std::string_view s);

// A hexadecimal integer (no "0x" prefix) with an optional sign that fits in
// 32 signed bits.
std::optional<int64_t> ParseHex32(std::string_view s);

// Splits at runs of ASCII white space, dropping empty pieces.
std::vector<std::string_view> SplitFields(std::string_view s);

}  // namespace quorvik::collector::hostfs
