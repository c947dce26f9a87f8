// Learning and detection over a real store for a host whose services are
// reached by clients: the clients are learned apart from the destinations
// the host reaches out to, and reported only when the operator asks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "baseline/engine.h"
#include "collector/records.h"
#include "detector/detector.h"
#include "registry/registry.h"
#include "storage/store_test_support.h"
#include "testutil/testutil.h"

namespace quorvik::detector {
namespace {

using collector::NetworkSnapshot;
using collector::OutboundConnection;

// sshd and postgres listening on every address; `clients` connected in,
// `destinations` reached out to by curl.
std::string scan(const std::vector<std::string>& clients,
                 const std::vector<std::string>& destinations) {
  NetworkSnapshot s;
  s.listening = {{22, "0.0.0.0", 100, "sshd", "tcp"}, {5432, "::", 200, "postgres", "tcp6"}};
  int64_t port = 50000;
  for (const auto& c : clients) {
    const bool ssh = c.find(':') == std::string::npos;
    s.outbound.push_back(
        {ssh ? 22 : 5432, c, port++, ssh ? 100 : 200, ssh ? "sshd" : "postgres", true});
  }
  for (const auto& d : destinations) s.outbound.push_back({port++, d, 443, 300, "curl", false});
  return collector::ToJson(s);
}

class InboundDetectionTest : public storage::testing::StoreTest {
 protected:
  void save(const std::string& json) {
    ASSERT_TRUE(store_->Snapshots().Save("network", json).ok());
  }

  void learn(const std::vector<std::string>& rows) {
    for (const auto& r : rows) save(r);
    ASSERT_TRUE(
        registry::NewEngine(*store_).ComputeBaselines(std::vector<std::string>{"network"}).ok());
  }

  std::vector<std::string> detect(bool report_inbound_sources) {
    Options o;
    o.report_inbound_sources = report_inbound_sources;
    auto got = New(*store_, registry::Rules(), o).Detect("network");
    EXPECT_TRUE(got.has_value()) << got.error().message();
    std::vector<std::string> out;
    if (got.has_value()) {
      for (const auto& a : *got) out.push_back(a.type + ": " + a.summary);
    }
    return out;
  }
};

TEST_F(InboundDetectionTest, NewClientsQuietByDefaultReportedWhenAsked) {
  learn({scan({"10.0.0.20", "2001:db8::20"}, {"203.0.113.80"}),
         scan({"10.0.0.21"}, {"203.0.113.80"})});
  auto b = store_->Baselines().Get("network");
  ASSERT_TRUE(b.has_value() && b->has_value());
  EXPECT_EQ((*b)->data,
            R"({"listening_ports":{"22":true,"5432":true},"outbound_ips":{"203.0.113.80":true},)"
            R"("inbound_ips":{"10.0.0.20":true,"10.0.0.21":true,"2001:db8::20":true}})");

  // Known clients, a new client on each service, a known and a new
  // destination.
  save(scan({"10.0.0.20", "10.0.0.66", "2001:db8::66"}, {"203.0.113.80", "198.51.100.9"}));
  EXPECT_EQ(detect(false),
            (std::vector<std::string>{
                "new_outbound_dest: New outbound destination: 198.51.100.9:443 (curl)"}));
  EXPECT_EQ(detect(true),
            (std::vector<std::string>{
                "new_inbound_source: New inbound source: 10.0.0.66 -> port 22 (sshd)",
                "new_inbound_source: New inbound source: 2001:db8::66 -> port 5432 (postgres)"}));
  // Reported once within the hour, like every anomaly.
  EXPECT_TRUE(detect(true).empty());
}

TEST_F(InboundDetectionTest, BaselineLearnedBeforeTheDistinction) {
  // Learned when every connection counted as a destination: past clients
  // sit among the destinations and no inbound addresses are known.
  storage::Baseline old;
  old.collector = "network";
  old.data = R"({"listening_ports":{"22":true,"5432":true},)"
             R"("outbound_ips":{"10.0.0.20":true,"203.0.113.80":true}})";
  old.snapshot_count = 1;
  old.first_seen = util::Now();
  old.last_updated = util::Now();
  ASSERT_TRUE(store_->Baselines().Save(old).ok());

  save(scan({"10.0.0.20", "10.0.0.66"}, {"203.0.113.80", "10.0.0.66"}));
  EXPECT_EQ(detect(false),
            (std::vector<std::string>{
                "new_outbound_dest: New outbound destination: 10.0.0.66:443 (curl)"}));
  EXPECT_EQ(detect(true),
            (std::vector<std::string>{
                "new_inbound_source: New inbound source: 10.0.0.20 -> port 22 (sshd)",
                "new_inbound_source: New inbound source: 10.0.0.66 -> port 22 (sshd)"}));
}

}  // namespace
}  // namespace quorvik::detector
