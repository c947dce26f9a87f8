// The one way stored snapshot rows become a baseline record: an
// accumulator fed row texts one at a time, oldest first. The switch to
// monitoring folds stored rows through it, and while learning each new
// snapshot is fed to its collector's running accumulator as it is saved,
// so both ways give the same record text for the same rows.
// One accumulator is used by one thread.
#pragma once

#include <simdjson.h>

#include <memory>
#include <string>
#include <string_view>

#include "util/status.h"

namespace quorvik::baseline {

class Accumulator {
 public:
  virtual ~Accumulator() = default;
  // Folds one stored snapshot text; a text that does not decode adds
  // nothing (it still counts as a row for the caller).
  virtual void AddRow(std::string_view json) = 0;
  // The compact JSON text of the baseline record folded so far.
  virtual std::string ToJson() const = 0;
  // Gives back the memory kept for reading rows (parser buffers sized to
  // the largest row); the record stays. For an accumulator that is fed a
  // row a minute and would otherwise keep them between rows.
  virtual void Trim() = 0;
  // True when the record changed since the last call (or since Restore).
  virtual bool TakeChanged() = 0;
  // Continues from a record text that ToJson gave earlier: folding further
  // rows gives what folding all rows from empty gives. Only for a fresh
  // accumulator. A text that does not decode fails with a kParse error.
  virtual Status Restore(std::string_view record_json) = 0;
};

namespace internal {
// A baseline record's own JSON writer, found beside its type.
template <typename Record>
std::string RecordJson(const Record& record) {
  return ToJson(record);
}
}  // namespace internal

// What every accumulator does with its fold: the record's text, whether it
// changed, and the restart from a record text. `Fold` has Finish, Seed and
// TakeChanged; `ParseRecord` reads its baseline record.
template <typename Fold, auto ParseRecord>
class FoldAccumulator : public Accumulator {
 public:
  std::string ToJson() const override { return internal::RecordJson(fold_.Finish()); }
  bool TakeChanged() override { return fold_.TakeChanged(); }
  Status Restore(std::string_view json) override {
    auto b = ParseRecord(json);
    if (!b) return b.error();
    fold_.Seed(*b);
    return Status();
  }

 protected:
  Fold fold_;
};

// The accumulator of a fold that takes decoded records (Add as well):
// decodes each row with the collector's own reader, through one parser kept
// for all rows, then folds the record. A collector whose rows are small
// needs no accumulator of its own.
template <typename Fold, auto ParseRow, auto ParseRecord>
class DecodingAccumulator : public FoldAccumulator<Fold, ParseRecord> {
 public:
  void AddRow(std::string_view json) override {
    auto record = ParseRow(json, parser_);
    if (record) this->fold_.Add(*record);
  }
  void Trim() override { parser_ = simdjson::dom::parser(); }

 private:
  simdjson::dom::parser parser_;
};

// A fresh accumulator for the named collector, or null for a name it does
// not know. The engine is handed one (the collector registry's), so it never
// names a collector itself.
using AccumulatorFactory = std::unique_ptr<Accumulator> (*)(std::string_view collector);

// Fresh accumulators of the collectors' folds (fold.h).
std::unique_ptr<Accumulator> NewProcessAccumulator();
std::unique_ptr<Accumulator> NewNetworkAccumulator();
std::unique_ptr<Accumulator> NewFilesystemAccumulator();
std::unique_ptr<Accumulator> NewCronAccumulator();
std::unique_ptr<Accumulator> NewUsersAccumulator();

}  // namespace quorvik::baseline
