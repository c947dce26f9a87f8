#include "detector/detector.h"

#include <string>
#include <unordered_set>

#include "detector/package_fold.h"
#include "packages/package_check.h"
#include "util/log.h"
#include "util/text.h"

namespace quorvik::detector {

namespace {

// Repeats of one anomaly are stored at most once per this window.
constexpr util::Duration kRepeatWindow = util::kHour;

// The repeat key of an anomaly: collector, type and summary. None of the
// three can hold a NUL that would blur the boundaries: the parts are
// length-prefixed.
std::string repeatKey(const storage::Anomaly& a) {
  std::string key;
  for (const std::string* part : {&a.collector, &a.type, &a.summary}) {
    key += std::to_string(part->size());
    key += ':';
    key += *part;
  }
  return key;
}

}  // namespace

Detector New(storage::Store& store, const RuleBook& book, Options options) {
  return Detector(store, book, options);
}

Result<Detection> Detector::Check(std::string_view collector,
                                  std::optional<std::string_view> snapshot) {
  const std::string name(collector);
  const CollectorRules* rules = book_->Find(collector);
  auto baseline = store_->Baselines().Get(name);
  if (!baseline) return baseline.error();
  if (!baseline->has_value()) return Detection{};

  std::optional<storage::Snapshot> latest;
  if (!snapshot) {
    // Only the newest row is compared, so only that row is read.
    auto stored = store_->Snapshots().GetLatest(name);
    if (!stored) return stored.error();
    if (!stored->has_value()) return Detection{};
    latest = std::move(stored->value());
    snapshot = latest->data;
  }
  if (rules == nullptr) return Detection{};
  auto candidates = rules->check((*baseline)->data, *snapshot, options_);
  if (!candidates) return candidates.error();
  if (options_.packages != nullptr) applyPackages(*rules, name, &*candidates);

  Detection out;
  // Keys reported by this call: a second candidate with the same summary is
  // a repeat even when the first one's save failed and the store cannot
  // tell.
  std::unordered_set<std::string> seen;
  for (auto& a : *candidates) {
    if (!seen.insert(repeatKey(a)).second) continue;
    // A failed query counts as "not recent": better a repeat than a lost
    // report.
    auto recent = store_->Anomalies().HasRecent(a.collector, a.type, a.summary, kRepeatWindow);
    if (recent && *recent) continue;
    if (static_cast<int64_t>(out.findings.size()) >= kMaxFindingsPerCall) {
      ++out.held_back;
      continue;
    }
    Status saved = store_->Anomalies().Save(a);
    out.findings.push_back(Finding{std::move(a), std::move(saved)});
  }
  return out;
}

Result<std::vector<storage::Anomaly>> Detector::Detect(std::string_view collector) {
  auto found = Check(collector, std::nullopt);
  if (!found) return found.error();
  std::vector<storage::Anomaly> stored;
  for (auto& f : found->findings) {
    if (f.saved.ok()) stored.push_back(std::move(f.anomaly));
  }
  return stored;
}

void Detector::applyPackages(const CollectorRules& rules, const std::string& collector,
                             std::vector<storage::Anomaly>* candidates) {
  std::vector<storage::Anomaly> report;
  std::vector<storage::Anomaly> accepted;
  std::vector<packages::PackageFinding> findings;
  for (auto& a : *candidates) {
    auto found = packages::CheckPackage(*options_.packages, &a);
    // Only a verified file is ever accepted: a file that differs from its
    // package's record is exactly what must be reported.
    if (found && found->match.verified && options_.accept_package_changes) {
      accepted.push_back(std::move(a));
      findings.push_back(std::move(*found));
    } else {
      report.push_back(std::move(a));
    }
  }
  if (accepted.empty()) {
    *candidates = std::move(report);
    return;
  }
  std::vector<const storage::Anomaly*> fold;
  for (const auto& a : accepted) fold.push_back(&a);
  if (Status st = FoldIntoBaseline(*store_, rules, collector, fold); !st) {
    util::Logf("[{}] package changes not accepted: {}", collector,
               util::EscapeControl(st.message()));
    // Not folded, so not lost: report them after the others.
    *candidates = std::move(report);
    for (auto& a : accepted) candidates->push_back(std::move(a));
    return;
  }
  for (const auto& f : findings) {
    util::Logf("Accepted package change: {} ({} {})", util::EscapeControl(f.path),
               util::EscapeControl(f.match.package), util::EscapeControl(f.match.version));
  }
  *candidates = std::move(report);
}

}  // namespace quorvik::detector
