/*
 * Checks a snapshot's listening ports and connections against the learned ones, and maps an
 * accepted departure to the baseline member that would make it known. Detection makes one pass
 * over the ports and up to two over the same connection list, split by who opened the connection.
 * "port" and "remote_ip" in the details are the keys acceptEntry reads back, so both sides must
 * keep the same names.
 */
#include "detector/network_rules.h"

#include <fmt/format.h>

#include <set>
#include <string_view>
#include <unordered_set>

#include "baseline/records.h"
#include "collector/records.h"

namespace quorvik::detector {

Result<Candidates> detectNetworkAnomalies(std::string_view baseline_text,
                                          std::string_view snapshot_text, const Options& options) {
  auto baseline = baseline::ParseNetworkBaseline(baseline_text);
  if (!baseline) return baseline.error();
  auto snapshot = collector::ParseNetworkSnapshot(snapshot_text);
  if (!snapshot) return snapshot.error();

  Candidates out;
  std::set<int64_t> ports;
  for (const auto& l : snapshot->listening) {
    if (!ports.insert(l.port).second) continue;
    auto known = baseline->listening_ports.find(l.port);
    // A port stored with the value false counts as not learned.
    if (known != baseline->listening_ports.end() && known->second) continue;
    auto a = buildAnomaly(
        kNewListeningPort, fmt::format("New listening port: {} ({})", l.port, l.process),
        {{"port", l.port}, {"address", l.address}, {"process", l.process}, {"pid", l.pid}});
    if (a) out.push_back(std::move(*a));
  }
  // Connections the host accepted are not destinations it reached out to:
  // only the ones it opened are compared with the learned destinations.
  std::unordered_set<std::string_view> ips;
  for (const auto& o : snapshot->outbound) {
    // This test must come before the insert below. Otherwise a client that connected in first
    // would mark its address as seen and hide a later connection the host opened to it.
    if (o.inbound) continue;
    if (!ips.insert(o.remote_ip).second) continue;
    if (baseline::Holds(baseline->outbound_ips, o.remote_ip)) continue;
    auto a = buildAnomaly(
        kNewOutboundDest,
        fmt::format("New outbound destination: {}:{} ({})", o.remote_ip, o.remote_port, o.process),
        {{"remote_ip", o.remote_ip},
         {"remote_port", o.remote_port},
         {"process", o.process},
         {"pid", o.pid}});
    if (a) out.push_back(std::move(*a));
  }
  if (!options.report_inbound_sources) return out;
  // A set of its own, because an address can be both destination and client and is then judged
  // once in each role. The views in both sets point into the snapshot, which must stay alive and
  // unchanged while they are used.
  std::unordered_set<std::string_view> clients;
  for (const auto& o : snapshot->outbound) {
    if (!o.inbound) continue;
    if (!clients.insert(o.remote_ip).second) continue;
    if (baseline::Holds(baseline->inbound_ips, o.remote_ip)) continue;
    auto a = buildAnomaly(
        kNewInboundSource,
        fmt::format("New inbound source: {} -> port {} ({})", o.remote_ip, o.local_port, o.process),
        {{"remote_ip", o.remote_ip},
         {"local_port", o.local_port},
         {"process", o.process},
         {"pid", o.pid}});
    if (a) out.push_back(std::move(*a));
  }
  return out;
}

Result<Candidates> detectNetworkAnomalies(std::string_view baseline_text,
                                          std::string_view snapshot_text) {
  return detectNetworkAnomalies(baseline_text, snapshot_text, Options{});
}

namespace {

Result<util::JsonMemberEdit> acceptEntry(std::string_view type, const DetailsReader& d) {
  // Destinations and clients share the "remote_ip" key and differ only in the baseline member that
  // takes the address.
  auto ip = [&](std::string_view field) -> Result<util::JsonMemberEdit> {
    auto key = d.Text("remote_ip");
    if (!key) return key.error();
    return SetMember({std::string(field)}, *key);
  };
  if (type == kNewOutboundDest.type) return ip("outbound_ips");
  if (type == kNewInboundSource.type) return ip("inbound_ips");
  if (type == kNewListeningPort.type) {
    auto port = d.Int("port");
    if (!port) return port.error();
    // JSON member names are text, so port 8080 becomes the member "8080" of listening_ports.
    return SetMember({"listening_ports"}, std::to_string(*port));
  }
  return CannotAccept(type);
}

constexpr AnomalyKind kKinds[] = {kNewListeningPort, kNewOutboundDest, kNewInboundSource};

}  // namespace

const CollectorRules& NetworkRules() {
  // The last slot, where the filesystem rules put their package fold, is null: departures here
  // name no file a package could own.
  static const CollectorRules rules{&detectNetworkAnomalies, kKinds, &acceptEntry,
                                    &DecodesAs<&baseline::ParseNetworkBaseline>, nullptr};
  return rules;
}

}  // namespace quorvik::detector
