#include "registry/registry.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quorvik::registry {
namespace {

// The scan order is what the agent runs and what the command line lists;
// the stored rows of every existing database carry these names.
TEST(RegistryTest, ListsTheCollectorsInScanOrder) {
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"process", "network", "filesystem", "cron", "users"}));
}

TEST(RegistryTest, ListsEveryAnomalyKindInCollectorOrder) {
  struct Want {
    const char* collector;
    const char* type;
    const char* severity;
  };
  const Want want[] = {
      {"process", "new_process", "medium"},       {"network", "new_listening_port", "high"},
      {"network", "new_outbound_dest", "medium"}, {"network", "new_inbound_source", "medium"},
      {"filesystem", "config_changed", "high"},   {"filesystem", "new_file", "high"},
      {"cron", "new_cron_job", "high"},           {"users", "new_user", "critical"},
      {"users", "new_ssh_key", "critical"},       {"users", "new_login_source", "medium"},
  };
  std::vector<detector::AnomalyKind> got = AllKinds();
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].type);
    EXPECT_EQ(got[i].collector, want[i].collector);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].severity, want[i].severity);
  }
}

// Every part of an entry must agree on the collector's name: a kind that
// named another collector would be refused at accept time, and a collector
// whose Name() differs from its entry would store rows no fold or rule reads.
TEST(RegistryTest, EveryEntryIsCompleteAndAgreesOnItsName) {
  config::Config cfg;
  std::set<std::string_view> types;
  for (const Entry& e : All()) {
    SCOPED_TRACE(std::string(e.name));
    // The five first collectors keep the members their switches always had.
    ASSERT_NE(e.enabled, nullptr);
    ASSERT_NE(e.make, nullptr);
    ASSERT_NE(e.new_fold, nullptr);
    ASSERT_NE(e.rules, nullptr);
    EXPECT_EQ(e.make(cfg)->Name(), e.name);
    const detector::CollectorRules& rules = e.rules();
    ASSERT_NE(rules.check, nullptr);
    ASSERT_NE(rules.accept_entry, nullptr);
    ASSERT_NE(rules.decode_baseline, nullptr);
    EXPECT_FALSE(rules.kinds.empty());
    for (const detector::AnomalyKind& k : rules.kinds) {
      EXPECT_EQ(k.collector, e.name) << k.type;
      EXPECT_TRUE(types.insert(k.type).second) << "type listed twice: " << k.type;
    }
    // A fresh fold's record is a baseline its own rule reads.
    std::unique_ptr<baseline::Accumulator> fold = NewFold(e.name);
    ASSERT_NE(fold, nullptr);
    EXPECT_TRUE(rules.decode_baseline(fold->ToJson()).ok()) << fold->ToJson();
    EXPECT_EQ(Find(e.name), &e);
    EXPECT_EQ(Rules().Find(e.name), &rules);
  }
}

TEST(RegistryTest, UnknownNamesAndTypesAreNotFound) {
  for (std::string_view name : {"", "proc", "Process", "process ", "users\n"}) {
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(Find(name), nullptr);
    EXPECT_EQ(NewFold(name), nullptr);
    EXPECT_EQ(Rules().Find(name), nullptr);
  }
  EXPECT_EQ(Rules().FindKind("new_thing"), nullptr);
  ASSERT_NE(Rules().FindKind("new_cron_job"), nullptr);
  EXPECT_EQ(Rules().FindKind("new_cron_job")->collector, "cron");
}

TEST(RegistryTest, BuildsTheCollectorsTheConfigurationSwitchesOn) {
  struct Case {
    const char* name;
    bool processes, network, filesystem, cron, users;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"all on",
       true,
       true,
       true,
       true,
       true,
       {"process", "network", "filesystem", "cron", "users"}},
      {"all off", false, false, false, false, false, {}},
      {"only network and users", false, true, false, false, true, {"network", "users"}},
      {"all but process",
       false,
       true,
       true,
       true,
       true,
       {"network", "filesystem", "cron", "users"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    cfg.Collectors.Processes = c.processes;
    cfg.Collectors.Network = c.network;
    cfg.Collectors.Filesystem = c.filesystem;
    cfg.Collectors.Cron = c.cron;
    cfg.Collectors.Users = c.users;
    std::vector<std::string> got;
    for (const auto& collector : BuildCollectors(cfg)) got.emplace_back(collector->Name());
    EXPECT_EQ(got, c.want);
  }
}

// A later collector has no member of its own: its switch is read by its
// name, and it runs unless set off.
TEST(RegistryTest, ALaterCollectorsSwitchIsReadByName) {
  const Entry later{"kernel_modules", nullptr, nullptr, nullptr, nullptr};
  config::Config cfg;
  EXPECT_TRUE(SwitchedOn(later, cfg));
  cfg.Collectors.Others["kernel_modules"] = false;
  EXPECT_FALSE(SwitchedOn(later, cfg));
  cfg.Collectors.Others["kernel_modules"] = true;
  EXPECT_TRUE(SwitchedOn(later, cfg));
  // Another collector's switch is not this one's.
  cfg.Collectors.Others = {{"kernel_module", false}};
  EXPECT_TRUE(SwitchedOn(later, cfg));
}

TEST(BuildCollectors, FixedOrderOfTheEnabledOnes) {
  config::Config cfg = config::Default();
  cfg.Collectors.Network = false;
  cfg.Collectors.Users = false;
  auto list = BuildCollectors(cfg);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->Name(), "process");
  EXPECT_EQ(list[1]->Name(), "filesystem");
  EXPECT_EQ(list[2]->Name(), "cron");
}

}  // namespace
}  // namespace quorvik::registry
