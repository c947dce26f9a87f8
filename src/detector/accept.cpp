/*
 * Turns anomalies into JSON member edits and applies them to a baseline text in one step.
 * AcceptIntoBaseline asks BaselineEntryFor for the edit of each anomaly, which hands the parsed
 * details to the accept function of the anomaly's own collector. All edits must be built before
 * the text is touched, and the edited text is decoded once more before it is returned.
 */
#include "detector/accept.h"

#include <fmt/format.h>

#include "util/text.h"

namespace quorvik::detector {

Result<util::JsonMemberEdit> BaselineEntryFor(const RuleBook& book, const storage::Anomaly& a) {
  const AnomalyKind* kind = book.FindKind(a.type);
  if (kind == nullptr) return CannotAccept(a.type);
  // Kinds are looked up by type alone, so new_process on an anomaly of collector users finds a
  // kind and must be refused here.
  if (kind->collector != a.collector) {
    return Status::Error("anomaly type " + util::Quote(a.type) + " does not belong to collector " +
                         util::Quote(a.collector));
  }
  const CollectorRules* rules = book.Find(a.collector);
  if (rules == nullptr || rules->accept_entry == nullptr) return CannotAccept(a.type);
  auto details = DetailsReader::Parse(a.details);
  if (!details) return details.error();
  return rules->accept_entry(a.type, *details);
}

Result<std::string> AcceptIntoBaseline(const RuleBook& book, std::string_view collector,
                                       std::string_view baseline,
                                       const std::vector<const storage::Anomaly*>& anomalies) {
  std::vector<util::JsonMemberEdit> edits;
  edits.reserve(anomalies.size());
  for (const storage::Anomaly* a : anomalies) {
    auto entry = BaselineEntryFor(book, *a);
    // One failure drops the whole batch, so no partly accepted text is returned.
    if (!entry) return Status::Wrap(fmt::format("accept {}", a->id), entry.error());
    edits.push_back(std::move(*entry));
  }
  auto edited = util::SetJsonMembers(baseline, edits);
  if (!edited) return Status::Wrap(fmt::format("baseline of {}", collector), edited.error());
  // The detector must still read the record; a stored text that decoded
  // before decodes after, but a text that never did must not be passed off
  // as accepted.
  const CollectorRules* rules = book.Find(collector);
  if (rules != nullptr && rules->decode_baseline != nullptr) {
    if (Status s = rules->decode_baseline(*edited); !s) {
      return Status::Wrap(fmt::format("baseline of {}", collector), s);
    }
  }
  return edited;
}

}  // namespace quorvik::detector
