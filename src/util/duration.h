// Duration text: "90s", "2m", "1h30m", "1.5h", "-2m", "500ms". Parsing
// accepts a signed sequence of decimal numbers, each with an optional
// fraction and a unit among ns, us (µs, μs), ms, s, m, h; a lone "0" needs
// no unit. Printing writes the hours-minutes-seconds form: 1m0s, 72h0m0s,
// 1.5s, 500ms, 1.5µs, 0s.
#pragma once

#include <string>
#include <string_view>

#include "util/status.h"
#include "util/timeutil.h"

namespace quorvik::util {

// Failure: a kParse error such as `time: invalid duration "abc"`,
// `time: missing unit in duration "1"` or `time: unknown unit "x" in
// duration "1x"`.
Result<Duration> ParseDuration(std::string_view text);

std::string FormatDuration(Duration d);

}  // namespace quorvik::util
