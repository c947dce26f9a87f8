/*
 * Turns the texts of the list flags into the store's filter, or into an error that tells the user
 * what is accepted. The severity, collector and type checks share one helper and also stand alone
 * as public functions; ListFilter runs all three before it builds anything, so the first bad flag
 * decides the error.
 */
#include "cli/filters.h"

#include <string>
#include <vector>

#include "detector/anomaly.h"
#include "registry/registry.h"
#include "util/duration.h"
#include "util/text.h"

namespace quorvik::cli {

namespace {

template <typename Range>
Status checkOne(std::string_view flag, std::string_view value, const Range& valid) {
  if (value.empty()) return Status::Ok();
  // The list grows during the search, so after a miss it holds all valid values in the range's own
  // order.
  std::string list;
  for (std::string_view v : valid) {
    if (v == value) return Status::Ok();
    if (!list.empty()) list += ", ";
    list += v;
  }
  return Status::Error("invalid --" + std::string(flag) + " " + util::Quote(value) +
                       ": valid values are " + list);
}

// The result holds views, not copies, so the registry's text has to outlive it.
std::vector<std::string_view> typeNames() {
  std::vector<std::string_view> out;
  for (const detector::AnomalyKind& k : registry::AllKinds()) out.push_back(k.type);
  return out;
}

std::vector<std::string_view> collectorNames() {
  std::vector<std::string_view> out;
  for (const registry::Entry& e : registry::All()) out.push_back(e.name);
  return out;
}

Result<util::Time> sinceTime(std::string_view text, const util::Time& now) {
  if (Result<util::Duration> d = util::ParseDuration(text); d) {
    // A negative duration would put the start after `now`. It fails at once, without a try as an
    // RFC 3339 time; "24h" gives `now` minus 24 hours.
    if (*d < 0) {
      return Status::Error("invalid --since " + util::Quote(text) +
                           ": a duration back from now must not be negative");
    }
    return util::Add(now, -*d);
  }
  if (Result<util::Time> t = util::ParseRFC3339(text); t) return *t;
  return Status::Error("invalid --since " + util::Quote(text) +
                       ": want a duration such as 24h or an RFC 3339 time such as "
                       "2026-03-01T14:05:09Z");
}

}  // namespace

Status CheckSeverity(std::string_view severity) {
  return checkOne("severity", severity, detector::kSeverities);
}

Status CheckCollector(std::string_view collector) {
  return checkOne("collector", collector, collectorNames());
}

Status CheckType(std::string_view type) { return checkOne("type", type, typeNames()); }

Result<storage::AnomalyFilter> ListFilter(const ListFlags& flags, const util::Time& now) {
  if (Status s = CheckSeverity(flags.severity); !s) return s;
  if (Status s = CheckCollector(flags.collector); !s) return s;
  if (Status s = CheckType(flags.type); !s) return s;
  storage::AnomalyFilter f;
  f.limit = flags.limit;
  f.collector = flags.collector;
  f.type = flags.type;
  if (!flags.severity.empty()) {
    // Once the wanted level is met, it and the later ones are kept: "high" gives high and
    // critical. This relies on kSeverities being sorted from lowest to highest.
    bool at_or_above = false;
    for (std::string_view level : detector::kSeverities) {
      at_or_above = at_or_above || level == flags.severity;
      if (at_or_above) f.severities.emplace_back(level);
    }
  }
  if (!flags.since.empty()) {
    Result<util::Time> t = sinceTime(flags.since, now);
    if (!t) return t.error();
    f.since = *t;
  }
  return f;
}

}  // namespace quorvik::cli
