// `anomalies accept`: adds the items of chosen anomalies to their
// collectors' stored baselines, so the next scan no longer reports them.
// A running agent needs no signal: its detector reads the baselines from
// the store at every scan, and it logs each acceptance at its next scan.
#include "detector/accept.h"

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "agent/state.h"
#include "cli/filters.h"
#include "cli/handlers.h"
#include "config/paths.h"
#include "registry/registry.h"
#include "storage/sqlite.h"
#include "util/text.h"

namespace quorvik::cli {

namespace {

Status checkFlags(const AcceptFlags& flags, const std::vector<std::string>& ids) {
  if (flags.all && !ids.empty()) return Status::Error("anomaly ids and --all cannot be combined");
  if (!flags.all && ids.empty()) return Status::Error("name the anomaly ids to accept, or --all");
  if (!flags.all && (!flags.collector.empty() || !flags.type.empty())) {
    return Status::Error("--collector and --type choose anomalies for --all only");
  }
  if (Status s = CheckCollector(flags.collector); !s) return s;
  return CheckType(flags.type);
}

// Accepting needs a baseline, which exists only once learning is over.
Status checkMonitoring(storage::Store& store) {
  Result<std::string> mode = store.State().Mode();
  if (!mode) return Status::Wrap("read mode", mode.error());
  if (*mode == agent::kModeMonitoring) return Status::Ok();
  if (*mode == agent::kModeLearning) {
    return Status::Error("cannot accept anomalies in learning mode: there is no baseline yet");
  }
  return Status::Error("cannot accept anomalies: quorvik has not learned a baseline yet");
}

// The anomalies the ids name, each once, in the order given. Unknown ids
// are all reported together.
Result<std::vector<storage::Anomaly>> byIds(storage::Store& store,
                                            const std::vector<std::string>& ids) {
  std::vector<storage::Anomaly> out;
  std::vector<std::string> unknown;
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) continue;
    auto a = store.Anomalies().Get(id);
    if (!a) return Status::Wrap("get anomaly", a.error());
    if (!a->has_value()) {
      unknown.push_back(util::Quote(id));
      continue;
    }
    out.push_back(std::move(**a));
  }
  if (!unknown.empty()) {
    std::string list;
    for (const std::string& q : unknown) list += (list.empty() ? "" : ", ") + q;
    return Status::Error(
        ErrorCode::kNotFound,
        (unknown.size() == 1 ? "unknown anomaly id " : "unknown anomaly ids ") + list);
  }
  return out;
}

// Every anomaly not accepted yet, oldest first: of two changes of one
// watched file the newer hash is the one that stays learned.
Result<std::vector<storage::Anomaly>> allOpen(storage::Store& store, const AcceptFlags& flags) {
  storage::AnomalyFilter f;
  f.collector = flags.collector;
  f.type = flags.type;
  f.unaccepted_only = true;
  f.oldest_first = true;
  auto list = store.Anomalies().Find(f);
  if (!list) return Status::Wrap("get anomalies", list.error());
  return list;
}

Status accept(storage::Store& store, const AcceptFlags& flags,
              const std::vector<std::string>& ids) {
  if (Status s = checkMonitoring(store); !s) return s;
  auto chosen = flags.all ? allOpen(store, flags) : byIds(store, ids);
  if (!chosen) return chosen.error();
  if (chosen->empty()) {
    fmt::print("No anomalies to accept.\n");
    return Status::Ok();
  }
  Status s = store.Anomalies().Accept(
      *chosen, [](const std::string& collector, const std::string& data,
                  const std::vector<const storage::Anomaly*>& of_collector) {
        return detector::AcceptIntoBaseline(registry::Rules(), collector, data, of_collector);
      });
  if (!s) return Status::Wrap("accept anomalies", s);
  for (const storage::Anomaly& a : *chosen) {
    fmt::print("Accepted {}: {}\n", util::EscapeControl(a.id), util::EscapeControl(a.summary));
  }
  return Status::Ok();
}

}  // namespace

Status runAnomaliesAccept(const GlobalFlags&, const AcceptFlags& flags,
                          const std::vector<std::string>& ids) {
  if (Status s = checkFlags(flags, ids); !s) return s;
  auto opened = storage::Store::Open(config::DBPath());
  if (!opened) return Status::Wrap("open storage", opened.error());
  std::unique_ptr<storage::Store> store = std::move(opened.value());
  Status s = accept(*store, flags, ids);
  (void)store->Close();
  return s;
}

}  // namespace quorvik::cli
