/*
 * Runs the shared schema check on the five baseline record types, one call per type, so a further
 * record type is not covered until it is added here.
 */
#include "baseline/records_schema.h"

#include <gtest/gtest.h>

#include "collector/schema_check_test.h"

namespace quorvik::baseline {
namespace {

TEST(BaselineSchemaTest, EveryBaselineRecordHolds) {
  collector::schema_check::ExpectSchemaHolds<ProcessBaseline>();
  collector::schema_check::ExpectSchemaHolds<NetworkBaseline>();
  collector::schema_check::ExpectSchemaHolds<FilesystemBaseline>();
  collector::schema_check::ExpectSchemaHolds<CronBaseline>();
  collector::schema_check::ExpectSchemaHolds<UsersBaseline>();
}

}  // namespace
}  // namespace quorvik::baseline
