/*
 * Compares the jobs of a cron snapshot with the learned ones and defines what accepting a new one
 * records. Both directions go through baseline::cronEntryKey: detection looks the key up, and
 * acceptEntry rebuilds it from the anomaly's details. The detail names written and read here must
 * therefore stay the same.
 */
#include "detector/cron_rules.h"

#include <fmt/format.h>

#include "baseline/records.h"
#include "collector/records.h"

namespace quorvik::detector {

Result<Candidates> detectCronAnomalies(std::string_view baseline_text,
                                       std::string_view snapshot_text) {
  auto baseline = baseline::ParseCronBaseline(baseline_text);
  if (!baseline) return baseline.error();
  auto snapshot = collector::ParseCronSnapshot(snapshot_text);
  if (!snapshot) return snapshot.error();

  Candidates out;
  for (const auto& e : snapshot->entries) {
    // With cron|0 3 * * *|/usr/local/bin/backup.sh in the baseline that job is skipped; the same
    // command at another schedule has another key and is reported.
    if (baseline::Holds(baseline->entries, baseline::cronEntryKey(e))) continue;
    auto a = buildAnomaly(kNewCronJob, fmt::format("New {} job: {}", e.type, e.command),
                          {{"type", e.type},
                           {"schedule", e.schedule},
                           {"command", e.command},
                           {"user", e.user},
                           {"source", e.source}});
    if (a) out.push_back(std::move(*a));
  }
  return out;
}

namespace {

Result<util::JsonMemberEdit> acceptEntry(std::string_view type, const DetailsReader& d) {
  if (type != kNewCronJob.type) return CannotAccept(type);
  collector::CronEntry e;
  auto job_type = d.Text("type");
  if (!job_type) return job_type.error();
  auto schedule = d.TextOrEmpty("schedule");
  if (!schedule) return schedule.error();
  auto command = d.TextOrEmpty("command");
  if (!command) return command.error();
  // User and source stay unset because the key is made of these three fields alone.
  e.type = *job_type;
  e.schedule = *schedule;
  e.command = *command;
  return SetMember({"entries"}, baseline::cronEntryKey(e));
}

constexpr AnomalyKind kKinds[] = {kNewCronJob};

}  // namespace

const CollectorRules& CronRules() {
  // Built once on the first call, so the returned reference stays valid.
  static const CollectorRules rules{&WithoutOptions<&detectCronAnomalies>, kKinds, &acceptEntry,
                                    &DecodesAs<&baseline::ParseCronBaseline>, nullptr};
  return rules;
}

}  // namespace quorvik::detector
