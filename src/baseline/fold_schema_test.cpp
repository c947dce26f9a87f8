// The folds' row readers take their type checks from the snapshot schemas:
// every value of every JSON kind in every field of the records they read is
// accepted or refused exactly as the snapshot reader does, and what they
// keep is what the reader's record holds. A field added to a schema is
// covered here without a new case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "baseline/fold.h"
#include "baseline/fold_agreement_test.h"
#include "collector/records_schema.h"

namespace quorvik::baseline {
namespace {

namespace schema = collector::schema;

const char* const kValues[] = {
    "null",
    "0",
    "7",
    "-1",
    "1.5",
    "1e3",
    "9223372036854775808",
    "\"\"",
    "\"/a/b\"",
    "true",
    "false",
    "[]",
    "[null]",
    "[{}]",
    "[1]",
    "{}",
    "{\"k\":null}",
    "\"2026-03-01T00:00:00Z\"",
};

// Every key of Rec, each holding every value, placed by `wrap`.
template <typename Rec, typename Wrap>
void addRows(std::vector<std::string>* rows, Wrap wrap) {
  schema::ForEachSchemaField<Rec>([&](auto field) {
    for (const char* v : kValues) {
      rows->push_back(wrap("\"" + std::string(decltype(field)::kKey) + "\":" + v));
    }
  });
}

TEST(FoldSchemaTest, ProcessRowsAgreeWithTheReaderInEveryField) {
  std::vector<std::string> rows;
  addRows<collector::ProcessSnapshot>(&rows, [](const std::string& m) { return "{" + m + "}"; });
  addRows<collector::ProcessInfo>(&rows, [](const std::string& m) {
    return R"({"processes":[{"binary_path":"/b","parent_path":"/p",)" + m + "}]}";
  });
  ExpectFastPathAgrees<ProcessFold>(
      rows, [](std::string_view t) { return collector::ParseProcessSnapshot(t); });
}

TEST(FoldSchemaTest, NetworkRowsAgreeWithTheReaderInEveryField) {
  std::vector<std::string> rows;
  addRows<collector::NetworkSnapshot>(&rows, [](const std::string& m) { return "{" + m + "}"; });
  addRows<collector::ListeningPort>(
      &rows, [](const std::string& m) { return R"({"listening":[{"port":22,)" + m + "}]}"; });
  addRows<collector::OutboundConnection>(&rows, [](const std::string& m) {
    return R"({"outbound":[{"remote_ip":"192.0.2.1","inbound":true,)" + m + "}]}";
  });
  ExpectFastPathAgrees<NetworkFold>(
      rows, [](std::string_view t) { return collector::ParseNetworkSnapshot(t); });
}

}  // namespace
}  // namespace quorvik::baseline
