// The filesystem collector ("filesystem"): SHA-256, size and modification
// time of each watched file, and of the files one level inside each watched
// directory. Content is streamed, never held whole. Files that could block
// the scan (FIFOs, sockets, devices other than /dev/null) are skipped
// without being read. Called from the scan loop only; the watch list is
// constant after construction.
#pragma once

#include <string>
#include <string_view>

#include "collector/records.h"
#include "util/path.h"
#include "util/status.h"

namespace quorvik::collector {

// The collector's name: the key of its stored rows, its baseline and its
// anomalies.
inline constexpr std::string_view kFilesystemName = "filesystem";

using util::CleanPath;

// Hashes the file at host path `path` (read below `host_root`), following
// links. The record's Path is `path` as given; size and time are those of
// the opened file, the time in the local zone. Fails when the file cannot
// be opened, examined or read, or is neither a regular file nor /dev/null.
Result<FileChecksum> ChecksumFile(const std::string& host_root, const std::string& path);

}  // namespace quorvik::collector
