/*
 * Holds the table of collectors and derives the lookups, lists and factories below from it. The
 * configuration decides through SwitchedOn which collectors BuildCollectors creates, while
 * NewEngine and NewDetector pass on the fold lookup and the rule book, so that both work by
 * collector name. The table is constant, and its order is the order of every list returned.
 */
#include "registry/registry.h"

#include "collector/cron.h"
#include "collector/filesystem.h"
#include "collector/network.h"
#include "collector/process.h"
#include "collector/users.h"
#include "detector/cron_rules.h"
#include "detector/filesystem_rules.h"
#include "detector/network_rules.h"
#include "detector/process_rules.h"
#include "detector/users_rules.h"

namespace quorvik::registry {

namespace {

using config::CollectorsConfig;
using config::Config;

// The unused parameter keeps the signature Entry::make requires; only the filesystem collector
// takes a setting from it.
std::unique_ptr<collector::Collector> makeProcess(const Config&) {
  return collector::NewProcessCollector();
}
std::unique_ptr<collector::Collector> makeNetwork(const Config&) {
  return collector::NewNetworkCollector();
}
std::unique_ptr<collector::Collector> makeFilesystem(const Config& cfg) {
  return collector::NewFilesystemCollector(cfg.Filesystem.WatchPaths);
}
std::unique_ptr<collector::Collector> makeCron(const Config&) {
  return collector::NewCronCollector();
}
std::unique_ptr<collector::Collector> makeUsers(const Config&) {
  return collector::NewUsersCollector();
}

// One line per collector, in scan order.
const Entry kEntries[] = {
    {collector::kProcessName, &CollectorsConfig::Processes, &makeProcess,
     &baseline::NewProcessAccumulator, &detector::ProcessRules},
    {collector::kNetworkName, &CollectorsConfig::Network, &makeNetwork,
     &baseline::NewNetworkAccumulator, &detector::NetworkRules},
    {collector::kFilesystemName, &CollectorsConfig::Filesystem, &makeFilesystem,
     &baseline::NewFilesystemAccumulator, &detector::FilesystemRules},
    {collector::kCronName, &CollectorsConfig::Cron, &makeCron, &baseline::NewCronAccumulator,
     &detector::CronRules},
    {collector::kUsersName, &CollectorsConfig::Users, &makeUsers, &baseline::NewUsersAccumulator,
     &detector::UsersRules},
};

// Answers rule lookups straight from kEntries and holds no state, so one shared instance serves
// every caller.
class Book : public detector::RuleBook {
 public:
  const detector::CollectorRules* Find(std::string_view collector) const override {
    // The qualifier is needed: a plain Find would name this member function and hide the free one.
    const Entry* e = registry::Find(collector);
    return e != nullptr ? &e->rules() : nullptr;
  }
  const detector::AnomalyKind* FindKind(std::string_view type) const override {
    for (const Entry& e : kEntries) {
      // Must bind by reference, since the address of k is returned and a copy would end with the
      // loop.
      for (const detector::AnomalyKind& k : e.rules().kinds) {
        if (k.type == type) return &k;
      }
    }
    return nullptr;
  }
};

}  // namespace

std::span<const Entry> All() { return kEntries; }

// Compares exactly, case and spaces included: "Process" and "process " are both unknown.
const Entry* Find(std::string_view name) {
  for (const Entry& e : kEntries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

std::vector<std::string> Names() {
  std::vector<std::string> out;
  for (const Entry& e : kEntries) out.emplace_back(e.name);
  return out;
}

std::vector<detector::AnomalyKind> AllKinds() {
  std::vector<detector::AnomalyKind> out;
  for (const Entry& e : kEntries) {
    for (const detector::AnomalyKind& k : e.rules().kinds) out.push_back(k);
  }
  return out;
}

bool SwitchedOn(const Entry& entry, const Config& cfg) {
  // For the cron entry this reads cfg.Collectors.Cron; Others is not consulted when the entry has
  // a member.
  if (entry.enabled != nullptr) return cfg.Collectors.*entry.enabled;
  auto it = cfg.Collectors.Others.find(entry.name);
  // A name absent from Others counts as on, and the end test must come first because it->second is
  // invalid there.
  return it == cfg.Collectors.Others.end() || it->second;
}

std::vector<std::unique_ptr<collector::Collector>> BuildCollectors(const Config& cfg) {
  std::vector<std::unique_ptr<collector::Collector>> list;
  for (const Entry& e : kEntries) {
    // A collector that is switched off is never constructed.
    if (SwitchedOn(e, cfg)) list.push_back(e.make(cfg));
  }
  return list;
}

std::unique_ptr<baseline::Accumulator> NewFold(std::string_view name) {
  const Entry* e = Find(name);
  return e != nullptr ? e->new_fold() : nullptr;
}

const detector::RuleBook& Rules() {
  // Created on the first call, once even if several threads arrive together.
  static const Book book;
  return book;
}

// Hands over the function itself, not a fold, so the engine can ask for one by name; an unknown
// name gives it null.
baseline::Engine NewEngine(storage::Store& store) { return baseline::NewEngine(store, &NewFold); }

detector::Detector NewDetector(storage::Store& store, detector::Options options) {
  return detector::New(store, Rules(), options);
}

}  // namespace quorvik::registry
