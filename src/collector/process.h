// The process collector ("process"): every process that has an executable
// link under /proc, with its command line, parent and resident memory. The
// parse steps are pure functions over the kernel's text so that tests and
// fuzzers reach them without a /proc of their own. Called from the scan loop
// only; nothing here holds state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "collector/records.h"
#include "util/status.h"

namespace quorvik::collector {

// The collector's name: the key of its stored rows, its baseline and its
// anomalies.
inline constexpr std::string_view kProcessName = "process";

// Longest command line kept, in bytes.
inline constexpr size_t kMaxCmdline = 512;
// Size of a page for the resident-set figure. A fixed 4096, not the size the
// system reports, so figures compare across hosts.
inline constexpr int64_t kPageSize = 4096;

struct StatFields {
  int64_t ppid = 0;
  int64_t rss_bytes = 0;
};

// Reads the parent id (field 4) and the resident pages (field 24, times
// kPageSize) from the whole text of /proc/P/stat. The command name may hold
// spaces and ")" itself, so fields are counted from the last ")". Never
// fails: what cannot be read is 0 (a resident size too large for 64 bits
// included).
StatFields ParseStat(std::string_view text);

// The command line from the raw content of /proc/P/cmdline: trailing NUL
// bytes dropped, the others turned into single spaces, cut to the first
// kMaxCmdline bytes (even inside a multi-byte character).
std::string JoinCmdline(std::string_view raw);

// Reads process `pid` below `host_root`. Fails when its executable link
// cannot be read (kernel threads, processes that have ended, other users'
// processes without root); the other fields are empty or 0 when their files
// cannot be read.
Result<ProcessInfo> ReadProcessInfo(const std::string& host_root, int64_t pid);

}  // namespace quorvik::collector
