// The collector registry: the one list of collectors this build runs, one
// entry each, in scan order. An entry holds everything the agent and the
// commands need to know of a collector: its name, its switch in the
// configuration, how to build it, its fold while learning, and its rules
// (with the anomaly kinds it reports and what accepting one sets). Everything
// else that handles collectors (the agent's list, the baseline engine, the
// detector, the accept command, the names the command line accepts) reads
// this list instead of naming collectors itself, so adding a collector is its
// own files plus one line here.
//
// Constant data and plain functions: safe from any thread.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "baseline/accumulator.h"
#include "baseline/engine.h"
#include "collector/collector.h"
#include "config/config.h"
#include "detector/detector.h"
#include "detector/rules.h"
#include "storage/sqlite.h"

namespace quorvik::registry {

struct Entry {
  // The collector's name: the key of its stored rows, its baseline and its
  // anomalies, and what the command line accepts.
  std::string_view name;
  // Its switch under "collectors:" in config.yaml: a member of
  // CollectorsConfig for the five first collectors; null for a later one,
  // whose switch is read by its name from CollectorsConfig::Others (on
  // unless set off).
  bool config::CollectorsConfig::*enabled = nullptr;
  // The collector reading the live host, set up from the configuration.
  std::unique_ptr<collector::Collector> (*make)(const config::Config& cfg) = nullptr;
  // A fresh fold of its learning snapshots into its baseline record.
  std::unique_ptr<baseline::Accumulator> (*new_fold)() = nullptr;
  // Its rules, the anomaly kinds they report and the accept entries.
  const detector::CollectorRules& (*rules)() = nullptr;
};

// Every collector, in scan order.
std::span<const Entry> All();

// The entry named `name`, or nullptr for a name this build does not know.
const Entry* Find(std::string_view name);

// The names of every collector, in scan order.
std::vector<std::string> Names();

// Every anomaly kind, collector by collector in scan order and in each
// collector's report order.
std::vector<detector::AnomalyKind> AllKinds();

// True when `cfg` switches the collector of `entry` on.
bool SwitchedOn(const Entry& entry, const config::Config& cfg);

// The collectors `cfg` switches on, in scan order, reading the live host.
std::vector<std::unique_ptr<collector::Collector>> BuildCollectors(const config::Config& cfg);

// The fold of the named collector, or null for a name this build does not
// know: what the baseline engine is handed.
std::unique_ptr<baseline::Accumulator> NewFold(std::string_view name);

// The rules of every collector, looked up by name: what the detector and
// the accept command are handed. Lives as long as the program.
const detector::RuleBook& Rules();

// A baseline engine and a detector over `store` (not owned) that know every
// collector of this build.
baseline::Engine NewEngine(storage::Store& store);
detector::Detector NewDetector(storage::Store& store, detector::Options options = {});

}  // namespace quorvik::registry
