// The metrics file: its exact text, label escaping checked by a real
// textfile collector (Debian's prometheus-node-exporter on loopback), the
// atomic replacement and the one log line per change of state.
#include "agent/metrics.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testutil/node_exporter.h"
#include "testutil/testutil.h"

namespace quorvik::agent {
namespace {

using testutil::CountOf;

using ::testing::HasSubstr;

// Leaves outbox_pending and exec_events_lost_total unset, so the whole-file test also shows that
// their families are absent. Tests change single fields of the returned copy.
MetricsValues sampleValues() {
  MetricsValues v;
  v.version = "0.1.0";
  v.mode = "monitoring";
  v.learning_remaining_seconds = 0;
  // The quarter second is exact in binary, and the expected text shows that a value this large
  // prints without an exponent.
  v.last_scan_timestamp_seconds = 1765708800.25;
  v.scan_duration_seconds = {{"process", 0.0125}, {"network", 0.5}};
  // The zero is deliberate input: a collector without errors still gets its sample line.
  v.collector_errors_total = {{"network", 0}, {"process", 2}};
  // Listed against key order; the map sorts by collector first, so the filesystem sample is
  // expected before the process one.
  v.anomalies_total = {{{"process", "new_process", "medium"}, 3},
                       {{"filesystem", "config_changed", "high"}, 1}};
  v.anomalies_stored = 42;
  v.cloud_connected = true;
  return v;
}

// Compares the complete text, so any change to a name, help text, family order or number format
// must be made here as well.
TEST(MetricsRender, WholeFile) {
  EXPECT_EQ(RenderMetrics(sampleValues()),
            "# HELP quorvik_info Version of the running quorvik agent.\n"
            "# TYPE quorvik_info gauge\n"
            "quorvik_info{version=\"0.1.0\"} 1\n"
            "# HELP quorvik_mode Current mode of the agent (learning or monitoring).\n"
            "# TYPE quorvik_mode gauge\n"
            "quorvik_mode{mode=\"monitoring\"} 1\n"
            "# HELP quorvik_learning_remaining_seconds Seconds left in the learning period; 0 "
            "when monitoring.\n"
            "# TYPE quorvik_learning_remaining_seconds gauge\n"
            "quorvik_learning_remaining_seconds 0\n"
            "# HELP quorvik_last_scan_timestamp_seconds Unix time at which the last scan ended.\n"
            "# TYPE quorvik_last_scan_timestamp_seconds gauge\n"
            "quorvik_last_scan_timestamp_seconds 1765708800.25\n"
            "# HELP quorvik_scan_duration_seconds Time the last scan spent collecting, per "
            "collector.\n"
            "# TYPE quorvik_scan_duration_seconds gauge\n"
            "quorvik_scan_duration_seconds{collector=\"process\"} 0.0125\n"
            "quorvik_scan_duration_seconds{collector=\"network\"} 0.5\n"
            "# HELP quorvik_collector_errors_total Collection errors since the agent started, "
            "per collector.\n"
            "# TYPE quorvik_collector_errors_total counter\n"
            "quorvik_collector_errors_total{collector=\"network\"} 0\n"
            "quorvik_collector_errors_total{collector=\"process\"} 2\n"
            "# HELP quorvik_anomalies_total Anomalies found since the agent started (not since "
            "the database was created), by collector, type and severity.\n"
            "# TYPE quorvik_anomalies_total counter\n"
            "quorvik_anomalies_total{collector=\"filesystem\",type=\"config_changed\",severity="
            "\"high\"} 1\n"
            "quorvik_anomalies_total{collector=\"process\",type=\"new_process\",severity="
            "\"medium\"} 3\n"
            "# HELP quorvik_anomalies_stored Anomaly rows in the agent's database.\n"
            "# TYPE quorvik_anomalies_stored gauge\n"
            "quorvik_anomalies_stored 42\n"
            "# HELP quorvik_cloud_connected 1 when the stream to the cloud receiver is "
            "connected, else 0.\n"
            "# TYPE quorvik_cloud_connected gauge\n"
            "quorvik_cloud_connected 1\n");
}

// Checks both directions: one family vanishes when its value is reset, and two that the sample
// values leave unset appear once filled.
TEST(MetricsRender, OptionalFamiliesAppearOnlyWhenKnown) {
  MetricsValues v = sampleValues();
  v.anomalies_stored.reset();
  EXPECT_THAT(RenderMetrics(v), ::testing::Not(HasSubstr("quorvik_anomalies_stored")));
  EXPECT_THAT(RenderMetrics(v), ::testing::Not(HasSubstr("quorvik_outbox_pending")));
  v.outbox_pending = 7;
  v.exec_events_lost_total = 3;
  std::string text = RenderMetrics(v);
  // Matching the TYPE line together with the sample line proves that the sample directly follows
  // its own header.
  EXPECT_THAT(text, HasSubstr("# TYPE quorvik_outbox_pending gauge\nquorvik_outbox_pending 7\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE quorvik_exec_events_lost_total counter\n"
                              "quorvik_exec_events_lost_total 3\n"));
}

// Each row pairs a raw value with its escaped form, both written as C++ literals, so every
// backslash in the real text appears doubled. The last row is a backslash followed by the letter
// n, not a line feed: it must become two backslashes and n, which keeps it distinct from an
// escaped line feed.
TEST(MetricsRender, LabelEscapes) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"line\nfeed", "line\\nfeed"},
      {"tab\tstays", "tab\tstays"},
      {"\\n", "\\\\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLabelValue(c.in), c.out) << c.in;
}

// Writes twice, so that the second call meets an existing file and must replace it, neither
// failing nor appending to it.
TEST(MetricsFileTest, ReplacesTheFileWithMode0644AndLeavesNoTemporaryFile) {
  testutil::TempDir dir;
  MetricsFile f(dir.path());
  ASSERT_TRUE(f.WriteText("a 1\n").ok());
  ASSERT_TRUE(f.WriteText("b 2\n").ok());
  EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Join("quorvik.prom")), "b 2\n");
  struct stat st {};
  ASSERT_EQ(stat(dir.Join("quorvik.prom").c_str(), &st), 0);
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so none of these may be
  // set either.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  int entries = 0;
  // The iterator also returns dot-prefixed names, so a temporary file left behind would raise the
  // count above 1.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// One MetricsFile goes through both halves, since the memory of the last outcome lives in the
// object; a new one would log its first success even without an earlier failure.
TEST(MetricsFileTest, MissingDirectoryIsLoggedOncePerChangeOfState) {
  testutil::TempDir dir;
  MetricsFile f(dir.Join("textfile"));
  ::testing::internal::CaptureStderr();
  // The first call fails and logs; the second fails the same way but finds failing_ already set.
  f.Update(sampleValues());
  f.Update(sampleValues());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(log, "Metrics: cannot write "), 1) << log;
  // The line is built in layers: Update names the target file, WriteText adds the step and the
  // directory, and the system's error text comes last.
  EXPECT_THAT(log, HasSubstr("Metrics: cannot write " + dir.Join("textfile/quorvik.prom") +
                             ": create temporary file in " + dir.Join("textfile") +
                             ": no such file or directory"));

  // Creating the directory is enough to recover, because each write starts from the path and keeps
  // no descriptor from earlier calls.
  std::filesystem::create_directories(dir.Join("textfile"));
  ::testing::internal::CaptureStderr();
  f.Update(sampleValues());
  f.Update(sampleValues());
  log = ::testing::internal::GetCapturedStderr();
  // The first success clears failing_ and sets written_, so the second one has nothing to report
  // and the count stays at 1.
  EXPECT_EQ(CountOf(log, "Metrics: writing " + dir.Join("textfile/quorvik.prom")), 1) << log;
  EXPECT_THAT(testutil::ReadFileOrEmpty(dir.Join("textfile/quorvik.prom")),
              HasSubstr("quorvik_anomalies_stored 42\n"));
}

// Proves the escaping against an independent parser: the exporter has to read the file, decode the
// label and print it again in its own output.
TEST(MetricsFileTest, HostileLabelRoundTripsThroughARealTextfileCollector) {
  if (!testutil::NodeExporter::Available()) GTEST_SKIP() << "prometheus-node-exporter missing";
  testutil::TempDir dir;
  MetricsValues v = sampleValues();
  // One value holds all three characters that need escaping: a double quote, a backslash and a
  // line feed.
  v.version = "a\"b\\c\nd";
  ASSERT_TRUE(MetricsFile(dir.path()).WriteText(RenderMetrics(v)).ok());
  testutil::NodeExporter exporter(dir.path());
  std::string scraped = exporter.Scrape();
  // The leading line feed ties the match to the start of a line. The expected label is the escaped
  // form again, since the exporter escapes what it decoded.
  EXPECT_THAT(scraped, HasSubstr("\nquorvik_info{version=\"a\\\"b\\\\c\\nd\"} 1\n"));
  // The exporter sets this gauge to 1 when it cannot read or parse a file, so 0 shows that the
  // rest of the text was accepted too.
  EXPECT_THAT(scraped, HasSubstr("\nnode_textfile_scrape_error 0\n"));
}

}  // namespace
}  // namespace quorvik::agent
