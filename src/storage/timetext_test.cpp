#include "storage/timetext.h"

#include <gtest/gtest.h>

#include "storage/store_test_support.h"

namespace quorvik::storage {
namespace {

using testing::ScopedTZ;

// 2026-03-01 14:05:09 UTC
constexpr int64_t kInstant = 1772373909;

util::Time fixedZone(int64_t sec, int32_t nsec, int32_t offset, std::string zone) {
  util::Time t;
  t.unix_sec = sec;
  t.nsec = nsec;
  t.offset = offset;
  t.zone = std::move(zone);
  t.utc = false;
  return t;
}

TEST(StoredTimeTest, FormatTable) {
  ScopedTZ tz("UTC");
  struct {
    util::Time t;
    const char* want;
  } cases[] = {
      {util::InUTC(kInstant, 0), "2026-03-01 14:05:09 +0000 UTC"},
      {fixedZone(kInstant, 250000000, 3600, "CET"), "2026-03-01 15:05:09.25 +0100 CET"},
      {fixedZone(kInstant, 1, -5 * 3600, "EST"), "2026-03-01 09:05:09.000000001 -0500 EST"},
      {fixedZone(kInstant, 123456789, 19800, ""), "2026-03-01 19:35:09.123456789 +0530 +0530"},
      {fixedZone(kInstant, 0, -9000, ""), "2026-03-01 11:35:09 -0230 -0230"},
      {util::Time{}, "1970-01-01 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatStoredTime(c.t), c.want);
}

TEST(StoredTimeTest, LocalCETWritesAndReadsBackInTheLocalZone) {
  ScopedTZ tz("Europe/Berlin");
  util::Time t = util::InLocal(kInstant, 250000000);
  EXPECT_EQ(FormatStoredTime(t), "2026-03-01 15:05:09.25 +0100 CET");
  auto back = ParseTimeText("2026-03-01 15:05:09.25 +0100 CET");
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(back->Equal(t));
  EXPECT_EQ(back->offset, 3600);
  EXPECT_EQ(back->zone, "CET");
  EXPECT_FALSE(back->utc);
  // Summer time has another abbreviation and offset.
  util::Time summer = util::InLocal(kInstant + 120 * 86400, 0);
  EXPECT_EQ(FormatStoredTime(summer), "2026-06-29 16:05:09 +0200 CEST");
}

TEST(StoredTimeTest, ForeignZoneReadsAsFixedZone) {
  ScopedTZ tz("UTC");
  auto t = ParseTimeText("2026-03-01 15:05:09.25 +0100 CET");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->unix_sec, kInstant);
  EXPECT_EQ(t->nsec, 250000000);
  EXPECT_EQ(t->offset, 3600);
  EXPECT_EQ(t->zone, "CET");
  EXPECT_EQ(FormatStoredTime(*t), "2026-03-01 15:05:09.25 +0100 CET");
}

// Whatever the local zone, a value written from the clock reads back as the
// same instant in the same zone, including zones whose abbreviation is
// numeric (written as the offset again).
TEST(StoredTimeTest, RoundTripInSeveralZones) {
  for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York", "Asia/Kolkata", "Asia/Dubai",
                           "Europe/London"}) {
    ScopedTZ tz(zone);
    for (int64_t sec : {kInstant, kInstant + 120 * 86400}) {
      util::Time t = util::InLocal(sec, 987654321);
      std::string text = FormatStoredTime(t);
      auto back = ParseTimeText(text);
      ASSERT_TRUE(back.has_value()) << zone << ": " << text;
      EXPECT_TRUE(back->Equal(t)) << zone << ": " << text;
      EXPECT_EQ(back->offset, t.offset) << zone;
      EXPECT_EQ(back->zone, t.zone) << zone;
      EXPECT_EQ(FormatStoredTime(*back), text);
    }
  }
}

TEST(TimeTextTest, ReadTable) {
  ScopedTZ tz("Europe/Berlin");
  struct {
    const char* text;
    int64_t sec;
    int32_t nsec;
    int32_t offset;
  } cases[] = {
      // Stored time text, with and without the monotonic-clock suffix.
      {"2026-03-01 14:05:09 +0000 UTC", kInstant, 0, 0},
      {"2026-03-01 14:05:09.5 +0000 UTC m=+0.001", kInstant, 500000000, 0},
      {"2026-03-01 15:05:09.25 +0100 CET m=-12.5", kInstant, 250000000, 3600},
      {"  2026-03-01 14:05:09 +0000 UTC  ", kInstant, 0, 0},
      {"2026-03-01 19:35:09 +0530 +0530", kInstant, 0, 19800},
      {"2026-03-01 19:35:09 +0530 IST", kInstant, 0, 19800},
      // Column-default time text: UTC.
      {"2026-03-01 14:05:09", kInstant, 0, 0},
      // The fallback forms, in order.
      {"2026-03-01 15:05:09.5+01:00", kInstant, 500000000, 3600},
      {"2026-03-01T09:05:09-05:00", kInstant, 0, -18000},
      {"2026-03-01 14:05:09.123456789", kInstant, 123456789, 0},
      {"2026-03-01T14:05:09", kInstant, 0, 0},
      {"2026-03-01T14:05:09Z", kInstant, 0, 0},
      {"2026-03-01T14:05:09.5Z", kInstant, 500000000, 0},
      {"2026-03-01 14:05", kInstant - 9, 0, 0},
      {"2026-03-01T14:05Z", kInstant - 9, 0, 0},
      {"2026-03-01", kInstant - 14 * 3600 - 5 * 60 - 9, 0, 0},
      {"2026-03-01Z", kInstant - 14 * 3600 - 5 * 60 - 9, 0, 0},
      // Digits past nanoseconds are dropped.
      {"2026-03-01 14:05:09.1234567891", kInstant, 123456789, 0},
  };
  for (const auto& c : cases) {
    auto t = ParseTimeText(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
    EXPECT_EQ(t->unix_sec, c.sec) << c.text;
    EXPECT_EQ(t->nsec, c.nsec) << c.text;
    EXPECT_EQ(t->offset, c.offset) << c.text;
  }
}

TEST(TimeTextTest, FallbackZones) {
  ScopedTZ tz("Europe/Berlin");
  // Forms without an offset are UTC.
  auto utc = ParseTimeText("2026-03-01 14:05:09");
  ASSERT_TRUE(utc.has_value());
  EXPECT_TRUE(utc->utc);
  EXPECT_EQ(utc->zone, "UTC");
  // An offset the local zone has at that instant reads as local time.
  auto local = ParseTimeText("2026-03-01 15:05:09+01:00");
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->zone, "CET");
  // Another offset reads as a fixed zone without a name.
  auto fixed = ParseTimeText("2026-03-01T09:05:09-05:00");
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(fixed->zone, "");
  EXPECT_EQ(FormatStoredTime(*fixed), "2026-03-01 09:05:09 -0500 -0500");
}

TEST(TimeTextTest, RejectsTextThatIsNoTime) {
  ScopedTZ tz("UTC");
  for (const char* text : {
           "",
           "garbage",
           "2026-02-29",                           // not a leap year
           "2026-03-01 24:00:00",                  // hour out of range
           "2026-03-01 14:05:60",                  // second out of range
           "2026-03-01 14:05:09 +0100",            // offset without zone
           "2026-03-01 14:05:09 +0100 CET extra",  // trailing text
           "2026-03-01 14:05:09 +0100 +0200",      // numeric zone disagreeing
           "2026-03-01 14:05:09ZZ",                // only one Z is removed
           "2026-03-01 14:05:09.",                 // point without digits
           "2026-3-01",
           "m=2026-03-01",
           "2026-03-01 14:05:09+0100",
       }) {
    auto t = ParseTimeText(text);
    EXPECT_FALSE(t.has_value()) << text;
    if (!t.has_value()) {
      EXPECT_EQ(t.error().code(), ErrorCode::kParse) << text;
    }
  }
  EXPECT_EQ(ParseTimeText("bad\ntext").error().message(),
            "parsing time \"bad\\ntext\": not a known time form");
}

}  // namespace
}  // namespace quorvik::storage
