// The state table: the few values through which the agent, its scans, the
// cloud's reset order and the reporting commands agree on the agent's mode
// and the times of its learning period. Each value is a text; an absent
// key reads as the empty text. Times are written as RFC 3339 text (other
// versions and other tools read them), and read back raw where a caller
// must show or repair what is stored.
//
// Every operation runs on the store's one connection, one at a time (see
// storage/connection.h), so any thread may call them; the object belongs
// to its Store and lives as long as it does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/status.h"
#include "util/timeutil.h"

namespace quorvik::storage {

class Connection;

// The two texts of the mode value.
inline constexpr std::string_view kModeLearning = "learning";
inline constexpr std::string_view kModeMonitoring = "monitoring";

class State {
 public:
  explicit State(Connection& conn) : conn_(conn) {}

  // The mode: "learning", "monitoring", or whatever else is stored (the
  // empty text before the first start). Failure: the database error.
  Result<std::string> Mode();
  // Writes `mode` (any text).
  Status SetMode(std::string_view mode);

  // The start of the current learning period. The Text form returns the
  // stored text as it is ("" when there is none). The time form returns
  // nullopt for the empty text, and for any text that is not an RFC 3339
  // time a kParse error "stored text \"<text>\" is not a time".
  Result<std::string> LearningStartedAtText();
  Result<std::optional<util::Time>> LearningStartedAt();
  Status SetLearningStartedAt(const util::Time& t);
  // Writes `text` as it is: the empty text clears the start time.
  Status SetLearningStartedAtText(std::string_view text);

  // The switch to monitoring, as the learning start above.
  Result<std::string> LearningCompletedAtText();
  Result<std::optional<util::Time>> LearningCompletedAt();
  Status SetLearningCompletedAt(const util::Time& t);
  Status ClearLearningCompletedAt();

  // When the stored baselines reached the cloud receiver; the empty text
  // while they have not since they were computed.
  Result<std::string> BaselinesSentAtText();
  Status SetBaselinesSentAt(const util::Time& t);
  Status ClearBaselinesSentAt();

  // The last baseline reset ordered by the cloud and carried out, as the
  // learning start above.
  Result<std::string> CloudResetAtText();
  Result<std::optional<util::Time>> CloudResetAt();
  Status SetCloudResetAt(const util::Time& t);

 private:
  Result<std::string> get(std::string_view key);
  Result<std::optional<util::Time>> getTime(std::string_view key);
  Status set(std::string_view key, std::string_view value);

  Connection& conn_;
};

}  // namespace quorvik::storage
