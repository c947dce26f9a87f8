// The detector compares a collector's newest stored snapshot with that
// collector's baseline and stores every departure as an anomaly. A departure
// already stored within the last hour (same collector, type and summary) is
// not stored again. Runs on the agent's main task only, one collector after
// another; it keeps no state and takes no lock, relying on the store's own
// serialisation.
#pragma once

#include <string_view>
#include <vector>

#include "detector/options.h"
#include "storage/sqlite.h"
#include "util/status.h"

namespace quorvik::detector {

class Detector {
 public:
  // `store` (and the options' package view) are not owned and must
  // outlive the detector; `options` switch the optional rules.
  explicit Detector(storage::Store& store, Options options = {})
      : store_(&store), options_(options) {}

  // Checks the newest snapshot of `collector` against its baseline. Returns
  // exactly the anomalies this call stored, in the order the rule found
  // them; an empty list when the collector has no baseline, no snapshot or
  // an unknown name. Errors (a store read, a baseline or snapshot that does
  // not decode) are returned unchanged and arise before anything is stored.
  // A candidate whose save fails is left out without an error.
  // With a package view, departures naming a packaged file carry the
  // package details; accepted package changes are folded into the
  // baseline, logged as "Accepted package change: PATH (PACKAGE VERSION)"
  // and not returned. When that fold fails it is logged and they are
  // reported as usual.
  Result<std::vector<storage::Anomaly>> Detect(std::string_view collector);

 private:
  // Adds package details to the candidates and folds the accepted ones
  // into the baseline, removing them from `candidates`.
  void applyPackages(const std::string& collector, std::vector<storage::Anomaly>* candidates);

  storage::Store* store_;
  const Options options_;  // constant after construction
};

// A detector over `store` (not owned). Cannot fail.
Detector New(storage::Store& store, Options options = {});

}  // namespace quorvik::detector
