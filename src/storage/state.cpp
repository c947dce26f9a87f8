/*
 * Keeps the agent's mode and times as text rows in the state table, one row for each key. The
 * public methods do little more than pair a key with one of three helpers: get reads the text,
 * getTime parses what get returned, and set inserts or overwrites the row. Times are formatted as
 * RFC 3339 on the way in, and clearing a value stores the empty text, which getTime turns into no
 * time. Every statement runs inside the connection's Run, and its error is passed back to the
 * caller.
 */
#include "storage/state.h"

#include <sqlite3.h>

#include "storage/connection.h"
#include "storage/statement.h"
#include "util/text.h"

namespace quorvik::storage {

namespace {

using internal::Statement;

// The keys of the state table; other versions of the agent read and write
// the same ones.
constexpr std::string_view kKeyMode = "mode";
constexpr std::string_view kKeyLearningStartedAt = "learning_started_at";
constexpr std::string_view kKeyLearningCompletedAt = "learning_completed_at";
constexpr std::string_view kKeyBaselinesSentAt = "baselines_sent_at";
constexpr std::string_view kKeyCloudResetAt = "cloud_reset_at";

}  // namespace

// A missing row, a NULL and a stored empty text all come back as the empty text, so callers cannot
// tell them apart. Only a failure to prepare or step the statement is an error.
Result<std::string> State::get(std::string_view key) {
  std::string value;
  Status s = conn_.Run([&](sqlite3* db) -> Status {
    auto st = Statement::Prepare(db, "SELECT value FROM state WHERE key = ?");
    if (!st.has_value()) return st.error();
    st->Text(key);
    Result<bool> row = st->Step();
    if (!row.has_value()) return row.error();
    if (*row) value = st->ColumnText(0);  // NULL reads as the empty text
    return Status::Ok();
  });
  if (!s.ok()) return s;
  return value;
}

// Has three outcomes: a database error from get is passed on, the empty text gives nullopt, and
// other text must parse. The parse error quotes the stored text so that the bad value can be seen.
Result<std::optional<util::Time>> State::getTime(std::string_view key) {
  Result<std::string> text = get(key);
  if (!text) return text.error();
  if (text->empty()) return std::optional<util::Time>();
  Result<util::Time> t = util::ParseRFC3339(*text);
  if (!t) {
    return Status::Error(ErrorCode::kParse, "stored text " + util::Quote(*text) + " is not a time");
  }
  return std::optional<util::Time>(*t);
}

// One upsert covers both the first write and later ones, so no lookup is needed beforehand and a
// key never gets a second row.
Status State::set(std::string_view key, std::string_view value) {
  return conn_.Run([&](sqlite3* db) -> Status {
    auto st = Statement::Prepare(db,
                                 "INSERT INTO state (key, value) VALUES (?, ?) "
                                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    if (!st.has_value()) return st.error();
    // The bindings follow the order of the placeholders, key first and value second.
    return st->Text(key).Text(value).Run();
  });
}

Result<std::string> State::Mode() { return get(kKeyMode); }
Status State::SetMode(std::string_view mode) { return set(kKeyMode, mode); }

Result<std::string> State::LearningStartedAtText() { return get(kKeyLearningStartedAt); }
Result<std::optional<util::Time>> State::LearningStartedAt() {
  return getTime(kKeyLearningStartedAt);
}
Status State::SetLearningStartedAt(const util::Time& t) {
  return set(kKeyLearningStartedAt, util::FormatRFC3339(t));
}
Status State::SetLearningStartedAtText(std::string_view text) {
  return set(kKeyLearningStartedAt, text);
}

Result<std::string> State::LearningCompletedAtText() { return get(kKeyLearningCompletedAt); }
Result<std::optional<util::Time>> State::LearningCompletedAt() {
  return getTime(kKeyLearningCompletedAt);
}
Status State::SetLearningCompletedAt(const util::Time& t) {
  return set(kKeyLearningCompletedAt, util::FormatRFC3339(t));
}
// Overwrites the value with the empty text and does not delete the row, so the key stays listed in
// the table.
Status State::ClearLearningCompletedAt() { return set(kKeyLearningCompletedAt, ""); }

Result<std::string> State::BaselinesSentAtText() { return get(kKeyBaselinesSentAt); }
Status State::SetBaselinesSentAt(const util::Time& t) {
  return set(kKeyBaselinesSentAt, util::FormatRFC3339(t));
}
Status State::ClearBaselinesSentAt() { return set(kKeyBaselinesSentAt, ""); }

Result<std::string> State::CloudResetAtText() { return get(kKeyCloudResetAt); }
Result<std::optional<util::Time>> State::CloudResetAt() { return getTime(kKeyCloudResetAt); }
Status State::SetCloudResetAt(const util::Time& t) {
  return set(kKeyCloudResetAt, util::FormatRFC3339(t));
}

}  // namespace quorvik::storage
