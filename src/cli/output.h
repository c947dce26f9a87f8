// Text forms shared by the reporting commands and the agent's log: clock
// times, durations rounded to the second, left-aligned columns and the
// re-indented JSON of `baseline show`. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/timeutil.h"

namespace quorvik::cli {

// "YYYY-MM-DD HH:MM:SS" in the zone `t` carries.
std::string formatClock(const util::Time& t);

// `d` rounded to whole seconds, halves away from zero.
util::Duration roundToSecond(util::Duration d);

// `s` padded on the right with spaces to `width` bytes; never cut.
std::string padRight(std::string_view s, size_t width);

// The JSON text `json` laid out one element per line, two spaces per
// level, ": " between key and value, object keys in their written order,
// empty containers as {} and [], and <, > and & inside strings written as
// \u003c, \u003e and \u0026. nullopt when `json` is not one valid JSON
// value (surrounding white space allowed).
std::optional<std::string> reindentJson(std::string_view json);

}  // namespace quorvik::cli
