/*
 * Runs the record schemas through two checks that meet in the same field tables: one takes a
 * record type at a time through write, read-back and wrong-type input, the other feeds a grid of
 * JSON values to every field of four records and compares ReadRecord with AcceptsRecord.
 */
#include "collector/schema.h"

#include <gtest/gtest.h>

#include "collector/records_schema.h"
#include "collector/schema_check_test.h"

namespace quorvik::collector {
namespace {

// Nested records need their own line: a check puts wrong-typed values only in the fields of the
// type it is given.
TEST(SchemaTest, EverySnapshotRecordHolds) {
  schema_check::ExpectSchemaHolds<ProcessInfo>();
  schema_check::ExpectSchemaHolds<ProcessSnapshot>();
  schema_check::ExpectSchemaHolds<ListeningPort>();
  schema_check::ExpectSchemaHolds<OutboundConnection>();
  schema_check::ExpectSchemaHolds<NetworkSnapshot>();
  schema_check::ExpectSchemaHolds<FileChecksum>();
  schema_check::ExpectSchemaHolds<FilesystemSnapshot>();
  schema_check::ExpectSchemaHolds<CronEntry>();
  schema_check::ExpectSchemaHolds<CronSnapshot>();
  schema_check::ExpectSchemaHolds<UserAccount>();
  schema_check::ExpectSchemaHolds<SSHKey>();
  schema_check::ExpectSchemaHolds<LoginEntry>();
  schema_check::ExpectSchemaHolds<UsersSnapshot>();
}

// The type check of the readers that build no record accepts exactly what
// the reader does, for every kind of value in every place.
TEST(SchemaTest, TypeChecksAgreeWithTheReader) {
  // Near misses matter most: 9223372036854775808 is one past the int64_t maximum, so simdjson
  // doesn't type it INT64, and 1e3 is a double though its value is whole. As a map key, "22"
  // passes parseIntKey while "k" fails it.
  const char* values[] = {"null",
                          "0",
                          "-1",
                          "1.5",
                          "1e3",
                          "9223372036854775808",
                          "\"x\"",
                          "\"2026-03-01T00:00:00Z\"",
                          "true",
                          "[]",
                          "[null]",
                          "[{}]",
                          "[1]",
                          "{}",
                          "{\"k\":null}",
                          "{\"k\":[]}",
                          "{\"k\":[{\"type\":1}]}",
                          "{\"22\":true}",
                          "{\"k\":true}"};
  simdjson::dom::parser parser;
  auto agree = [&](auto rec, const std::string& text) {
    using Rec = decltype(rec);
    auto root = parser.parse(text);
    ASSERT_EQ(root.error(), simdjson::SUCCESS) << text;
    // Both calls must finish before the next parse, which reuses the parser's document and
    // invalidates root.
    Status s = schema::ReadRecord(root.value(), "x", &rec);
    EXPECT_EQ(schema::AcceptsRecord<Rec>(root.value()), s.ok()) << text << ": " << s.message();
  };
  for (const char* v : values) {
    auto each = [&](auto rec) {
      using Rec = decltype(rec);
      schema::ForEachSchemaField<Rec>([&](auto field) {
        agree(Rec{}, "{\"" + std::string(decltype(field)::kKey) + "\":" + v + "}");
      });
    };
    each(FileChecksum{});
    each(FilesystemSnapshot{});
    each(UsersSnapshot{});
    each(OutboundConnection{});
  }
}

}  // namespace
}  // namespace quorvik::collector
