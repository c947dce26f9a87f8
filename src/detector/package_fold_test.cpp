/*
 * Runs the whole detector on a stored baseline and snapshot, with a dpkg view over a copied host
 * tree, and checks how departures in packaged files are reported or accepted. learn() seeds the
 * store, detect() makes one pass and captures its log, and baselineText() reads back what the pass
 * left. The snapshot's hash is a made-up text, so the package verdict rests on the file under the
 * root. learn() must come before detect(), because the detector finds both texts in the store.
 */
#include "detector/package_fold.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "baseline/records.h"
#include "detector/detector.h"
#include "packages/dpkg.h"
#include "registry/registry.h"
#include "storage/store_test_support.h"
#include "testutil/fixture_host.h"
#include "testutil/testutil.h"

namespace quorvik::detector {
namespace {

constexpr char kLearnedSha[] = "aaaa";  // what the watched file held while learning
constexpr char kCurrentSha[] = "bbbb";
constexpr char kSshdConfig[] = "/etc/ssh/sshd_config";
constexpr char kOpenssh[] = "openssh-server 1:9.2p1-2+deb12u3";

// The path goes in unescaped, so it must hold no quote or backslash. The size stays 27 even where
// a test writes 28 bytes to disk.
std::string fileSnapshot(const std::string& path) {
  return R"({"files":[{"path":")" + path + R"(","sha256":")" + kCurrentSha +
         R"(","mod_time":"2026-12-14T10:00:00Z","size":27}]})";
}

std::string fileBaseline(const std::string& path) {
  return R"({"files":{")" + path + R"(":")" + kLearnedSha + R"("},"volatile_files":{}})";
}

std::string procSnapshot(const std::string& path) {
  return R"({"processes":[{"pid":42,"binary_path":")" + path +
         R"(","name":"x","cmdline":"x -l","ppid":1,"rss_bytes":1}]})";
}

// Only sshd is learned, so a snapshot naming /usr/bin/ls yields one candidate, and a fold must
// leave the sshd entry in place.
constexpr char kProcBaseline[] = R"({"binary_paths":{"/usr/sbin/sshd":true}})";

class PackageCheckTest : public storage::testing::StoreTest {
 protected:
  // The tree is copied into the test's own directory, so a test may overwrite files below
  // "dpkg-basic/" without changing the shared fixture.
  void SetUp() override {
    root_ = testutil::CopyFixtureHost(dir_, QUORVIK_TESTDATA_DIR "/hosts", "dpkg-basic");
  }

  void learn(const std::string& collector, const std::string& baseline,
             const std::string& snapshot) {
    storage::Baseline b;
    b.collector = collector;
    b.data = baseline;
    b.snapshot_count = 7;
    b.first_seen = util::Now();
    b.last_updated = b.first_seen;
    // ASSERT_ needs a function returning void. The helpers below return values, so they use
    // EXPECT_ and a fallback value instead.
    ASSERT_TRUE(store_->Baselines().Save(b).ok());
    ASSERT_TRUE(store_->Snapshots().Save(collector, snapshot).ok());
  }

  // Detect with the package view over `root`; the log lines it wrote go to `*log`.
  std::vector<storage::Anomaly> detect(const std::string& collector, const std::string& root,
                                       bool accept, std::string* log = nullptr) {
    // The options keep a pointer to the view, so it is declared before the detector and outlives
    // it.
    packages::DpkgView view(root);
    Options options;
    options.packages = &view;
    options.accept_package_changes = accept;
    Detector d(*store_, registry::Rules(), options);
    // googletest allows one stderr capture at a time, so it is closed right after the call, before
    // any check can leave the function.
    testing::internal::CaptureStderr();
    auto got = d.Detect(collector);
    std::string err = testing::internal::GetCapturedStderr();
    if (log != nullptr) *log = err;
    EXPECT_TRUE(got.has_value()) << got.error().message();
    // A failed pass comes back as an empty list. The check above has already marked the test
    // failed, so callers that expect no anomalies cannot pass by accident.
    return got.has_value() ? *got : std::vector<storage::Anomaly>{};
  }

  std::string baselineText(const std::string& collector) {
    auto b = store_->Baselines().Get(collector);
    EXPECT_TRUE(b.has_value() && b->has_value());
    return b.has_value() && b->has_value() ? (*b)->data : "";
  }

  void exec(const std::string& sql) { rawExec(sql); }

  std::string root_;
};

// With accepting off, a verified change keeps its type, severity and summary and gains the two
// package keys. They sort between "current_size" and "path", since "pac" comes before "pat".
TEST_F(PackageCheckTest, VerifiedChangeIsReportedWithBothKeysWhenNotAccepting) {
  learn("filesystem", fileBaseline(kSshdConfig), fileSnapshot(kSshdConfig));
  std::string log;
  auto got = detect("filesystem", root_, false, &log);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "config_changed");
  EXPECT_EQ(got[0].severity, "high");
  EXPECT_EQ(got[0].summary, "Config changed: /etc/ssh/sshd_config");
  EXPECT_EQ(got[0].details,
            R"({"baseline_sha256":"aaaa","current_mod_time":"2026-12-14T10:00:00Z",)"
            R"("current_sha256":"bbbb","current_size":27,)"
            R"("package":"openssh-server 1:9.2p1-2+deb12u3","package_verified":true,)"
            R"("path":"/etc/ssh/sshd_config"})");
  EXPECT_EQ(log.find("Accepted package change"), std::string::npos) << log;
  // Reporting must leave the learned hash "aaaa" alone; otherwise the change would count as known
  // in the next pass.
  EXPECT_EQ(baselineText("filesystem"), fileBaseline(kSshdConfig));
}

TEST_F(PackageCheckTest, VerifiedChangeIsFoldedIntoTheBaselineWhenAccepting) {
  learn("filesystem", fileBaseline(kSshdConfig), fileSnapshot(kSshdConfig));
  std::string log;
  auto got = detect("filesystem", root_, true, &log);
  EXPECT_TRUE(got.empty());
  EXPECT_NE(log.find("Accepted package change: /etc/ssh/sshd_config (openssh-server "
                     "1:9.2p1-2+deb12u3)\n"),
            std::string::npos)
      << log;
  // An accepted change is absent from the store as well as from the returned list.
  EXPECT_EQ(*store_->Anomalies().Count(), 0);
  // The snapshot's "bbbb" has replaced "aaaa", which is what makes the second pass below quiet.
  EXPECT_EQ(baselineText("filesystem"),
            R"({"files":{"/etc/ssh/sshd_config":"bbbb"},"volatile_files":{}})");
  auto row = store_->Baselines().Get("filesystem");
  EXPECT_EQ((*row)->snapshot_count, 7) << "the fold changes the record, not its history";

  // The next scan sees the learned content: nothing to report or accept.
  got = detect("filesystem", root_, true, &log);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(log.find("Accepted"), std::string::npos) << log;
}

TEST_F(PackageCheckTest, TamperedPackagedFileIsAlwaysReported) {
  // This text differs from the fixture's file while the snapshot stays the same as in the verified
  // tests, so the verdict turns false because of the content on disk.
  dir_.WriteFile("dpkg-basic/etc/ssh/sshd_config", "Port 22\nPermitRootLogin yes\n");
  for (bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "accepting" : "not accepting");
    // Baselines and anomalies are both cleared, so the second round starts from the same state as
    // the first and differs only in the accept switch.
    ASSERT_TRUE(store_->Baselines().Reset().ok());
    exec("DELETE FROM anomalies");
    learn("filesystem", fileBaseline(kSshdConfig), fileSnapshot(kSshdConfig));
    std::string log;
    auto got = detect("filesystem", root_, accept, &log);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].details.find(R"("package":"openssh-server 1:9.2p1-2+deb12u3",)"
                                  R"("package_verified":false,)"),
              std::string::npos)
        << got[0].details;
    EXPECT_EQ(log.find("Accepted"), std::string::npos) << log;
    EXPECT_EQ(baselineText("filesystem"), fileBaseline(kSshdConfig));
  }
}

TEST_F(PackageCheckTest, UnpackagedFilesAndHostsWithoutDpkgGetNoKeys) {
  const std::string plain =
      R"({"baseline_sha256":"aaaa","current_mod_time":"2026-12-14T10:00:00Z",)"
      R"("current_sha256":"bbbb","current_size":27,"path":"/etc/motd"})";
  // The file exists on disk, so the keys are missing because no package owns it and not because it
  // could not be found.
  dir_.WriteFile("dpkg-basic/etc/motd", "hello\n");
  dir_.WriteFile("nodpkg/etc/ssh/sshd_config", "Port 22\nPermitRootLogin no\n");
  struct {
    const char* name;
    std::string root;
    const char* path;
  } cases[] = {
      {"file no package owns", root_, "/etc/motd"},
      {"host without dpkg", dir_.Join("nodpkg"), kSshdConfig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->Baselines().Reset().ok());
    exec("DELETE FROM anomalies");
    learn("filesystem", fileBaseline(c.path), fileSnapshot(c.path));
    std::string log;
    // Accepting is on in both cases: a departure without a package owner is still reported.
    auto got = detect("filesystem", c.root, true, &log);
    ASSERT_EQ(got.size(), 1u);
    std::string want = plain;
    // 9 is the length of "/etc/motd". The first case replaces the path with itself, the second
    // puts in the sshd path.
    want.replace(want.find("/etc/motd"), 9, c.path);
    EXPECT_EQ(got[0].details, want);
    EXPECT_EQ(log.find("Accepted"), std::string::npos) << log;
  }
}

// A packaged file appearing where nothing was learned (a unit dropped in
// by a package install) carries the keys too, and can be accepted.
TEST_F(PackageCheckTest, NewFileOfAPackage) {
  // An empty file map makes the same snapshot a "new_file" instead of a "config_changed", so the
  // details carry no "baseline_sha256".
  const std::string nothing_learned = R"({"files":{},"volatile_files":{}})";
  learn("filesystem", nothing_learned, fileSnapshot(kSshdConfig));
  auto got = detect("filesystem", root_, false);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "new_file");
  EXPECT_EQ(got[0].summary, "New file: /etc/ssh/sshd_config");
  EXPECT_EQ(got[0].details, R"({"current_mod_time":"2026-12-14T10:00:00Z","current_sha256":"bbbb",)"
                            R"("current_size":27,"package":"openssh-server 1:9.2p1-2+deb12u3",)"
                            R"("package_verified":true,"path":"/etc/ssh/sshd_config"})");

  exec("DELETE FROM anomalies");
  std::string log;
  got = detect("filesystem", root_, true, &log);
  EXPECT_TRUE(got.empty());
  EXPECT_NE(log.find("Accepted package change: /etc/ssh/sshd_config (openssh-server "
                     "1:9.2p1-2+deb12u3)\n"),
            std::string::npos)
      << log;
  // Folding a new file adds an entry to the map, where folding a changed file overwrites one.
  EXPECT_EQ(baselineText("filesystem"),
            R"({"files":{"/etc/ssh/sshd_config":"bbbb"},"volatile_files":{}})");
}

// A process runs /usr/bin/ls on a merged /usr; the package records /bin/ls.
TEST_F(PackageCheckTest, NewProcessOfAPackageThroughTheMergedUsrLink) {
  // The snapshot gives no parent path, so the details show it as empty text.
  learn("process", kProcBaseline, procSnapshot("/usr/bin/ls"));
  auto got = detect("process", root_, false);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].summary, "New process: /usr/bin/ls");
  EXPECT_EQ(got[0].details,
            R"({"binary_path":"/usr/bin/ls","cmdline":"x -l","package":"coreutils 9.1-1",)"
            R"("package_verified":true,"parent_path":"","pid":42})");

  exec("DELETE FROM anomalies");
  std::string log;
  got = detect("process", root_, true, &log);
  EXPECT_TRUE(got.empty());
  EXPECT_NE(log.find("Accepted package change: /usr/bin/ls (coreutils 9.1-1)\n"), std::string::npos)
      << log;
  // Decoded instead of compared as text, so the check does not depend on which other members the
  // rewritten record carries.
  auto learned = baseline::ParseProcessBaseline(baselineText("process"));
  ASSERT_TRUE(learned.has_value());
  EXPECT_TRUE(baseline::Holds(learned->binary_paths, "/usr/bin/ls"));
  EXPECT_TRUE(baseline::Holds(learned->binary_paths, "/usr/sbin/sshd"));
}

TEST_F(PackageCheckTest, FailedFoldStillReports) {
  learn("process", kProcBaseline, procSnapshot("/usr/bin/ls"));
  // The trigger is added after learn(), when the row already exists, so the write it aborts is the
  // fold's save.
  exec(
      "CREATE TRIGGER no_updates BEFORE UPDATE ON baseline "
      "BEGIN SELECT RAISE(ABORT, 'baseline is read-only'); END");
  std::string log;
  auto got = detect("process", root_, true, &log);
  // A change that could not be stored must not vanish: it comes back as an ordinary anomaly,
  // package keys included, and the log does not claim it was accepted.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].details.find(R"("package_verified":true)"), std::string::npos);
  EXPECT_NE(log.find("[process] package changes not accepted: "), std::string::npos) << log;
  EXPECT_EQ(log.find("Accepted package change"), std::string::npos) << log;
  EXPECT_EQ(baselineText("process"), kProcBaseline);
}

}  // namespace
}  // namespace quorvik::detector
