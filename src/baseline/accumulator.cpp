#include "baseline/accumulator.h"

#include <simdjson.h>

#include "baseline/fold.h"
#include "baseline/records.h"

namespace quorvik::baseline {

namespace {

// The process and network folds read rows themselves, without building the
// records: a host with thousands of processes or connections would
// otherwise build thousands of entries per row.
template <typename Fold, auto ParseRecord>
class RowReadingAccumulator : public FoldAccumulator<Fold, ParseRecord> {
 public:
  void AddRow(std::string_view json) override { this->fold_.AddRow(json); }
  void Trim() override { this->fold_.Trim(); }
};

using ProcessAccumulator = RowReadingAccumulator<ProcessFold, &ParseProcessBaseline>;
using NetworkAccumulator = RowReadingAccumulator<NetworkFold, &ParseNetworkBaseline>;

// The collectors' readers taken by their parser overloads.
Result<collector::FilesystemSnapshot> readFilesystem(std::string_view json,
                                                     simdjson::dom::parser& p) {
  return collector::ParseFilesystemSnapshot(json, p);
}
Result<collector::CronSnapshot> readCron(std::string_view json, simdjson::dom::parser& p) {
  return collector::ParseCronSnapshot(json, p);
}
Result<collector::UsersSnapshot> readUsers(std::string_view json, simdjson::dom::parser& p) {
  return collector::ParseUsersSnapshot(json, p);
}

using FilesystemAccumulator =
    DecodingAccumulator<FilesystemFold, &readFilesystem, &ParseFilesystemBaseline>;
using CronAccumulator = DecodingAccumulator<CronFold, &readCron, &ParseCronBaseline>;
using UsersAccumulator = DecodingAccumulator<UsersFold, &readUsers, &ParseUsersBaseline>;

}  // namespace

std::unique_ptr<Accumulator> NewProcessAccumulator() {
  return std::make_unique<ProcessAccumulator>();
}
std::unique_ptr<Accumulator> NewNetworkAccumulator() {
  return std::make_unique<NetworkAccumulator>();
}
std::unique_ptr<Accumulator> NewFilesystemAccumulator() {
  return std::make_unique<FilesystemAccumulator>();
}
std::unique_ptr<Accumulator> NewCronAccumulator() { return std::make_unique<CronAccumulator>(); }
std::unique_ptr<Accumulator> NewUsersAccumulator() { return std::make_unique<UsersAccumulator>(); }

}  // namespace quorvik::baseline
