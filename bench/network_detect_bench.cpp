// Detection on a server that faces the internet: one monitoring scan's
// network snapshot holds 10,000 established connections from 10,000
// distinct clients of its own services, none seen while learning. With the
// default settings none of them is an anomaly, and the scan's detection must
// stay within 50 ms.
//
// Figures (lines starting with "figure ", for bench/run-all), each the
// median thread CPU time of interleaved rounds over one real SQLite file:
//   Detect("network")  vs the 50 ms limit;
//   Detect("network")  vs a floor doing the least the same answer needs: read
//                      the newest row and the baseline row, parse both with
//                      simdjson's DOM and look each connection opened by the
//                      host up in the learned destinations.
// Usage: network_detect_bench [clients] [rounds]   (defaults 10000 and 15)
#include <simdjson.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "baseline/engine.h"
#include "bench_util.h"
#include "collector/records.h"
#include "detector/detector.h"
#include "registry/registry.h"
#include "storage/sqlite.h"

namespace {

using namespace quorvik;

// CPU time of the calling thread, in microseconds: the machine may be busy
// with other work, which wall time would count against us.
double threadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

std::string ipv4(uint32_t n) {
  return std::to_string(n >> 24) + "." + std::to_string((n >> 16) & 255) + "." +
         std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
}

// sshd and nginx on every address, `clients` distinct clients connected in
// (numbered from `first`), and the host's own few destinations.
std::string snapshot(int clients, uint32_t first) {
  collector::NetworkSnapshot s;
  s.listening = {{22, "0.0.0.0", 812, "sshd", "tcp"},
                 {443, "0.0.0.0", 900, "nginx", "tcp"},
                 {443, "::", 900, "nginx", "tcp6"}};
  for (int i = 0; i < clients; ++i) {
    const bool web = i % 4 != 0;
    s.outbound.push_back({web ? 443 : 22, ipv4(first + static_cast<uint32_t>(i)), 32768 + i % 28000,
                          web ? 900 : 812, web ? "nginx" : "sshd", true});
  }
  for (int i = 0; i < 8; ++i) {
    s.outbound.push_back(
        {40000 + i, ipv4(0xC6336400u + static_cast<uint32_t>(i)), 443, 1000, "apt", false});
  }
  return collector::ToJson(s);
}

// The floor: the two rows, parsed, and every opened connection looked up.
size_t floorDetect(storage::Store& store, simdjson::dom::parser& p1, simdjson::dom::parser& p2) {
  auto base = store.Baselines().Get("network");
  auto latest = store.Snapshots().GetLatest("network");
  if (!base || !base->has_value() || !latest || !latest->has_value()) {
    quorvik::bench::Die("floor: rows missing");
  }
  simdjson::dom::element b = p1.parse((*base)->data).value();
  simdjson::dom::object learned = b["outbound_ips"].get_object().value();
  std::unordered_set<std::string_view> known;
  for (auto field : learned) known.insert(field.key);
  simdjson::dom::element s = p2.parse((*latest)->data).value();
  simdjson::dom::array conns = s["outbound"].get_array().value();
  size_t fresh = 0;
  for (simdjson::dom::element c : conns) {
    bool inbound = false;
    if (c["inbound"].get_bool().get(inbound) != simdjson::SUCCESS) inbound = false;
    if (inbound) continue;
    std::string_view ip = c["remote_ip"].get_string().value();
    if (known.count(ip) == 0) ++fresh;
  }
  return fresh;
}

}  // namespace

int main(int argc, char** argv) {
  using quorvik::bench::Median;
  using quorvik::bench::PrintFigure;
  const int clients = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;

  char tmpl[] = "/tmp/quorvik-netdetect-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) quorvik::bench::Die("mkdtemp");
  const std::string dir = tmpl;
  {
    auto opened = storage::Store::Open(dir + "/quorvik.db");
    if (!opened) quorvik::bench::Die("open: " + opened.error().message());
    std::unique_ptr<storage::Store> store = std::move(opened.value());

    // Learned: a few hundred clients and the host's destinations.
    for (int i = 0; i < 3; ++i) {
      if (!store->Snapshots().Save("network", snapshot(300, 0x0A000000u + 300u * i)).ok()) {
        quorvik::bench::Die("save learning row");
      }
    }
    if (!registry::NewEngine(*store).ComputeBaselines(std::vector<std::string>{"network"}).ok()) {
      quorvik::bench::Die("compute baseline");
    }
    const std::string scan = snapshot(clients, 0x64400000u);  // 100.64.0.0 on
    if (!store->Snapshots().Save("network", scan).ok()) quorvik::bench::Die("save scan row");
    std::fprintf(stderr, "network row of %zu bytes, %d clients\n", scan.size(), clients);

    auto detector = registry::NewDetector(*store);
    simdjson::dom::parser p1, p2;
    std::vector<double> ours, floor;
    for (int r = 0; r <= rounds; ++r) {
      double t0 = threadCpuUs();
      auto got = detector.Detect("network");
      double us = threadCpuUs() - t0;
      if (!got || !got->empty()) quorvik::bench::Die("Detect found anomalies or failed");
      t0 = threadCpuUs();
      size_t fresh = floorDetect(*store, p1, p2);
      double fus = threadCpuUs() - t0;
      if (fresh != 0) quorvik::bench::Die("floor found destinations");
      if (r == 0) continue;  // warms the page cache and the allocator
      ours.push_back(us);
      floor.push_back(fus);
    }
    const std::string name = "Detect(network), " + std::to_string(clients) + " clients";
    PrintFigure(name, Median(ours) / 1e3, "ms", "limit", 50.0, "<= 1.0");
    PrintFigure(name, Median(ours) / 1e3, "ms", "floor (parse + lookup)", Median(floor) / 1e3,
                "small");
    std::sort(ours.begin(), ours.end());
    std::printf("Detect(network): max %.3f ms CPU over %d rounds\n", ours.back() / 1e3, rounds);
    (void)store->Close();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
