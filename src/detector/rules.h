// What the detector knows of one collector, kept beside that collector's
// rule in its own rules file: the rule that compares a snapshot with the
// baseline, the anomaly kinds it reports, the baseline entry that accepting
// one of them sets, and how a verified package change is folded in.
//
// The detector and the accept command never name a collector: they are
// handed a RuleBook (the collector registry) and look collectors up in it.
// Rules only compare: they never touch the store. Every rule decodes the
// baseline text into its baseline record, then the snapshot text into its
// snapshot record, and returns the candidate anomalies in the order built;
// it returns the decoder's error unchanged when either text does not decode
// and otherwise never fails. Constant data and pure functions: safe from
// any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detector/anomaly.h"
#include "detector/details_reader.h"
#include "detector/options.h"
#include "storage/sqlite.h"
#include "util/json_edit.h"
#include "util/status.h"

namespace quorvik::detector {

using Candidates = std::vector<storage::Anomaly>;

struct CollectorRules {
  // Compares a snapshot text with the baseline text.
  Result<Candidates> (*check)(std::string_view baseline, std::string_view snapshot,
                              const Options& options) = nullptr;
  // The kinds the rule reports, in the order it reports them.
  std::span<const AnomalyKind> kinds;
  // The baseline entry that accepting an anomaly of `type` (one of `kinds`)
  // sets, built from its details. Errors as for BaselineEntryFor.
  Result<util::JsonMemberEdit> (*accept_entry)(std::string_view type,
                                               const DetailsReader& details) = nullptr;
  // Decodes a baseline text as this collector's record; only the verdict is
  // kept (an accepted baseline must still read).
  Status (*decode_baseline)(std::string_view text) = nullptr;
  // `baseline` with verified package changes folded in: the file each
  // anomaly names takes the content its details report. Null for a
  // collector whose anomalies name no packaged file. Errors: "decode
  // baseline: ...", "decode details: ...".
  Result<std::string> (*fold_package_changes)(
      std::string_view baseline, const std::vector<const storage::Anomaly*>& accepted) = nullptr;
};

// The collectors the detector may be asked about, by name.
class RuleBook {
 public:
  virtual ~RuleBook() = default;
  // The rules of the named collector, or nullptr for a name this build does
  // not know.
  virtual const CollectorRules* Find(std::string_view collector) const = 0;
  // The kind of an anomaly type, or nullptr for a type no collector reports.
  virtual const AnomalyKind* FindKind(std::string_view type) const = 0;
};

// The rules without switches, behind the common face.
template <Result<Candidates> (*R)(std::string_view, std::string_view)>
Result<Candidates> WithoutOptions(std::string_view baseline, std::string_view snapshot,
                                  const Options&) {
  return R(baseline, snapshot);
}

// A baseline decoder that keeps only the verdict.
template <auto Parse>
Status DecodesAs(std::string_view text) {
  return Parse(text).status();
}

}  // namespace quorvik::detector
