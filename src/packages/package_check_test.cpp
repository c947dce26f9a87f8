#include "packages/package_check.h"

#include <gtest/gtest.h>

#include "packages/dpkg.h"
#include "testutil/fixture_host.h"
#include "testutil/testutil.h"

namespace quorvik::packages {
namespace {

class PackageCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testutil::CopyFixtureHost(dir_, QUORVIK_TESTDATA_DIR "/hosts", "dpkg-basic");
  }

  testutil::TempDir dir_;
  std::string root_;
};

// The candidate's details gain the two package keys in their sorted
// places; everything else in the candidate stays as the rules built it.
TEST_F(PackageCheckTest, OwnedPathsGainThePackageKeys) {
  struct {
    const char* type;
    const char* details;
    const char* path;
    const char* package;
    bool verified;
    const char* want;
  } cases[] = {
      {"config_changed", R"({"current_sha256":"bbbb","path":"/etc/ssh/sshd_config"})",
       "/etc/ssh/sshd_config", "openssh-server", true,
       R"({"current_sha256":"bbbb","package":"openssh-server 1:9.2p1-2+deb12u3",)"
       R"("package_verified":true,"path":"/etc/ssh/sshd_config"})"},
      // A merged /usr: the finding keeps the path as the candidate names it.
      {"new_process", R"({"binary_path":"/usr/bin/ls","pid":42})", "/usr/bin/ls", "coreutils", true,
       R"({"binary_path":"/usr/bin/ls","package":"coreutils 9.1-1","package_verified":true,)"
       R"("pid":42})"},
      // Owned but missing on the host: owned, not verified.
      {"new_file", R"({"path":"/usr/sbin/sshd","watched":false})", "/usr/sbin/sshd",
       "openssh-server", false,
       R"({"package":"openssh-server 1:9.2p1-2+deb12u3","package_verified":false,)"
       R"("path":"/usr/sbin/sshd","watched":false})"},
  };
  DpkgView view(root_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.details);
    storage::Anomaly a;
    a.type = c.type;
    a.summary = "unchanged";
    a.severity = "high";
    a.details = c.details;
    auto got = CheckPackage(view, &a);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->match.package, c.package);
    EXPECT_EQ(got->match.verified, c.verified);
    EXPECT_EQ(a.details, c.want);
    EXPECT_EQ(a.type, c.type);
    EXPECT_EQ(a.summary, "unchanged");
    EXPECT_EQ(a.severity, "high");
  }
}

// No finding, and details byte for byte as they were, when there is
// nothing to say or the details cannot be rewritten without loss.
TEST_F(PackageCheckTest, NoFindingLeavesTheDetailsAlone) {
  dir_.WriteFile("dpkg-basic/etc/motd", "hello\n");
  struct {
    const char* name;
    const char* type;
    const char* details;
  } cases[] = {
      {"file no package owns", "config_changed", R"({"path":"/etc/motd"})"},
      {"no path key", "new_process", R"({"path":"/usr/bin/ls"})"},
      {"empty path", "new_process", R"({"binary_path":""})"},
      {"path not text", "new_file", R"({"path":7})"},
      {"a value the rules never write", "config_changed",
       R"({"path":"/etc/ssh/sshd_config","ratio":1.5})"},
      {"not JSON", "config_changed", "{"},
  };
  DpkgView view(root_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage::Anomaly a;
    a.type = c.type;
    a.details = c.details;
    EXPECT_FALSE(CheckPackage(view, &a).has_value());
    EXPECT_EQ(a.details, c.details);
  }
}

// Other departures pass untouched, and a view is never asked about them.
TEST_F(PackageCheckTest, OtherTypesAreLeftAlone) {
  storage::Anomaly a;
  a.type = "new_listening_port";
  a.details = R"({"address":"0.0.0.0","pid":1,"port":22,"process":"/usr/bin/ls"})";
  DpkgView view(root_);
  EXPECT_FALSE(CheckPackage(view, &a).has_value());
  EXPECT_EQ(view.builds(), 0);
  EXPECT_EQ(a.details, R"({"address":"0.0.0.0","pid":1,"port":22,"process":"/usr/bin/ls"})");
}

}  // namespace
}  // namespace quorvik::packages
