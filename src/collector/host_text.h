// Text helpers for the collectors that read line-oriented host files (cron
// tables, the password file, authorized-keys files) and the output of the
// helper programs. Pure functions and one streaming reader; no state.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace quorvik::collector::hosttext {

// The longest line the readers accept, line feed included.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

// The words of `s`: the non-empty runs between white space (ASCII white
// space, NEL, NO-BREAK SPACE and the Unicode space separators, the same set
// that util::TrimSpace trims). The views point into `s`.
std::vector<std::string_view> Fields(std::string_view s);

// words[from, to) joined with single spaces.
std::string JoinWords(const std::vector<std::string_view>& words, size_t from,
                      size_t to = std::string_view::npos);

// Calls `fn` for each line of the file at `path`, without its line feed and
// without a carriage return just before it. The file is opened without
// blocking and must be a regular file, so a FIFO or a device planted where a
// table is expected cannot stall or flood the reader. A line longer than
// kMaxLineBytes (line feed included) is passed over unseen and reading goes
// on with the next one, so one huge line cannot hide what follows it; no
// more than one line's limit is ever held in memory.
// Returns the number of lines passed over. Errors: "open PATH: <cause>"
// when it cannot be opened or is not a regular file; "read PATH: <cause>"
// on a read failure (after `fn` saw the lines before it).
Result<size_t> ReadLines(const std::string& path, const std::function<void(std::string_view)>& fn);

// The log line for a file in which ReadLines passed over long lines:
// "[<collector>] skipped a line longer than 64 KiB in <path>" (the path
// with control characters escaped).
std::string SkippedLongLineText(std::string_view collector, std::string_view path);

// Splits `text` at line feeds with the same rules as ReadLines (a final line
// without a line feed counts, a final empty one does not). No length limit.
void ForEachLine(std::string_view text, const std::function<void(std::string_view)>& fn);

// The lexically cleaned form of a slash-separated path: repeated slashes,
// "." elements and ".." elements that follow a name are removed; ".." at
// the root is dropped. An empty result is ".".
std::string CleanPath(std::string_view path);

}  // namespace quorvik::collector::hosttext
