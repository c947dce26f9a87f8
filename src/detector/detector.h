// The detector compares a collector's snapshot with that collector's
// baseline and stores every departure as an anomaly. A departure already
// stored within the last hour (same collector, type and summary) is not
// stored again, and one call stores at most kMaxFindingsPerCall new ones:
// the rest wait for later scans. Runs on the agent's main task only, one
// collector after another; it keeps no state and takes no lock, relying on
// the store's own serialisation.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "detector/options.h"
#include "detector/rules.h"
#include "storage/sqlite.h"
#include "util/status.h"

namespace quorvik::detector {

// New anomalies one call reports at most; a file with tens of thousands of
// new keys must not turn one scan into thousands of reports (or hours of
// work). The candidates beyond it are counted, and reported at later scans.
inline constexpr int64_t kMaxFindingsPerCall = 1000;

// One new anomaly and what became of its save.
struct Finding {
  storage::Anomaly anomaly;
  Status saved;  // ok when the anomaly is in the store; otherwise why it is not
};

// What one check of a snapshot found.
struct Detection {
  // The new anomalies, in the order the rule built them, at most
  // kMaxFindingsPerCall of them. One whose save failed is still here: it
  // was found, it is just not in the store.
  std::vector<Finding> findings;
  // New candidates beyond kMaxFindingsPerCall: neither stored nor returned.
  int64_t held_back = 0;
};

class Detector {
 public:
  // `store`, `book` (the collectors' rules) and the options' package view
  // are not owned and must outlive the detector; `options` switch the
  // optional rules.
  Detector(storage::Store& store, const RuleBook& book, Options options = {})
      : store_(&store), book_(&book), options_(options) {}

  // Checks a snapshot of `collector` against its baseline: `snapshot` is the
  // JSON text of the snapshot to check (the one a scan just collected,
  // whether or not the scan could store it), or nullopt for the newest
  // stored one. An empty result when the collector has no baseline, no
  // snapshot or a name `book` does not know. Errors (a store read, a baseline or
  // snapshot that does not decode) are returned unchanged and arise before
  // anything is stored. With a package view, departures naming a packaged
  // file carry the package details; accepted package changes are folded
  // into the baseline, logged as "Accepted package change: PATH (PACKAGE
  // VERSION)" and not returned. When that fold fails it is logged and they
  // are reported as usual.
  Result<Detection> Check(std::string_view collector, std::optional<std::string_view> snapshot);

  // Checks the newest stored snapshot of `collector`; returns exactly the
  // anomalies this call stored, in the order the rule found them. Errors as
  // for Check. A candidate whose save fails is left out without an error.
  Result<std::vector<storage::Anomaly>> Detect(std::string_view collector);

 private:
  // Adds package details to the candidates and folds the accepted ones
  // into the baseline, removing them from `candidates`.
  void applyPackages(const CollectorRules& rules, const std::string& collector,
                     std::vector<storage::Anomaly>* candidates);

  storage::Store* store_;
  const RuleBook* book_;
  const Options options_;  // constant after construction
};

// A detector over `store` judging by `book` (neither owned). Cannot fail.
Detector New(storage::Store& store, const RuleBook& book, Options options = {});

}  // namespace quorvik::detector
