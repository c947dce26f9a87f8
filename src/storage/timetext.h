// The two text forms of time values in the database, as pure functions so
// they can be checked on their own.
//
// Stored time text is what the store writes for every time parameter: the
// value's own date and time in its own zone, e.g.
//   2026-03-01 14:05:09 +0000 UTC
//   2026-03-01 15:05:09.25 +0100 CET
// Column-default time text is what CURRENT_TIMESTAMP writes: the UTC date and
// time, whole seconds, nothing after ("2026-03-01 14:05:09").
//
// Other tools read and write the same file, so reading accepts a few more
// forms (see ParseTimeText). Both functions consult the process's local zone
// (through util::InLocal) and are safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/status.h"
#include "util/timeutil.h"

namespace quorvik::storage {

// YYYY-MM-DD HH:MM:SS, then "." and the fraction without trailing zeros when
// it is not zero, then " " and the offset as ±hhmm, then " " and the zone's
// abbreviation, or the offset again when the zone has none.
std::string FormatStoredTime(const util::Time& t);

// Reads the text of a DATE/DATETIME/TIMESTAMP column as a time value:
//  1. a "m=" after the first character and everything after it is set
//     aside, the rest trimmed and read as stored time text; the result is in
//     the local zone when it has that offset and abbreviation at that
//     instant, else in a fixed zone with them;
//  2. otherwise the whole text without one trailing "Z" is tried against,
//     in order: "date time[.frac]±hh:mm", the same with "T", "date
//     time[.frac]" (UTC), the same with "T", "date HH:MM" (UTC), the same
//     with "T", and the date alone (midnight UTC).
// Text that fits none fails with a kParse error that quotes it.
Result<util::Time> ParseTimeText(std::string_view text);

// Step 1 alone: stored time text (no "m=" part, no surrounding space).
Result<util::Time> ParseStoredTime(std::string_view text);

}  // namespace quorvik::storage
