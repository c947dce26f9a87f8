/*
 * Feeds the dpkg parsers literal text and checks what comes back, without touching any file. The
 * status case runs whole stanzas through ParseStatus and passes two of the resulting entries on to
 * InfoStem, while the other cases call the line parsers and the diversions parser directly, mostly
 * at their edges. Wherever a result is indexed or dereferenced, an ASSERT on its size or presence
 * comes first, so a wrong result ends the test instead of reading out of bounds.
 */
#include "packages/dpkg_parse.h"

#include <gtest/gtest.h>

namespace quorvik::packages::dpkg {
namespace {

TEST(DpkgParseTest, StatusKeepsTheFieldsTheViewNeeds) {
  const char* text =
      "Package: coreutils\n"
      "Status: install ok installed\n"
      "architecture: amd64\n"  // field names are not case-sensitive
      "Version: 9.1-1\n"
      "Description: core\n"
      " /etc/looks-like-a-conffile 0123456789abcdef0123456789abcdef\n"
      " obsolete\n"
      "\n"
      "Package: openssh-server\n"
      "Status: install ok installed\n"
      "Conffiles:\n"
      " /etc/ssh/sshd_config 990e163ae3562f51f7eed28877ef08a3\n"
      " /etc/ssh/with space.conf 00000000000000000000000000000000\n"
      " /etc/ssh/old 11111111111111111111111111111111 obsolete\n"
      " /etc/ssh/gone newconffile remove-on-upgrade\n"
      "Version: 1:9.2p1-2\n"
      "\n\n"
      "Status: install ok installed\n"  // no Package field: dropped
      "\n"
      "Package: libfoo1\n"
      "Status: deinstall ok config-files\n"
      "Architecture: amd64\n"
      "Multi-Arch: same\n"
      "Version: 1.2-3";  // no final line end
  auto got = ParseStatus(text);
  // Four stanzas go in and the one without a package name is dropped; the doubled blank line must
  // not add an empty entry.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].package, "coreutils");
  EXPECT_EQ(got[0].version, "9.1-1");
  EXPECT_EQ(got[0].architecture, "amd64");
  EXPECT_EQ(got[0].state, "installed");
  // The indented lines under Description look like a conffile and a flag, but they continue
  // another field.
  EXPECT_TRUE(got[0].conffiles.empty());
  EXPECT_FALSE(got[0].multi_arch_same);

  // Version follows the conffile list here, so a new field name must end that list, and the value
  // must keep its own colon.
  EXPECT_EQ(got[1].version, "1:9.2p1-2");
  ASSERT_EQ(got[1].conffiles.size(), 4u);
  EXPECT_EQ(got[1].conffiles[0].path, "/etc/ssh/sshd_config");
  EXPECT_EQ(got[1].conffiles[0].md5, "990e163ae3562f51f7eed28877ef08a3");
  EXPECT_FALSE(got[1].conffiles[0].obsolete);
  EXPECT_EQ(got[1].conffiles[1].path, "/etc/ssh/with space.conf");
  EXPECT_TRUE(got[1].conffiles[2].obsolete);
  EXPECT_EQ(got[1].conffiles[3].md5, "newconffile");
  EXPECT_TRUE(got[1].conffiles[3].obsolete);

  // A removed package still yields an entry: the parser reports the state and does not filter by
  // it.
  EXPECT_EQ(got[2].state, "config-files");
  EXPECT_TRUE(got[2].multi_arch_same);
  EXPECT_EQ(InfoStem(got[2]), "libfoo1:amd64");
  // This entry has an architecture too, but without Multi-Arch "same" it stays out of the stem.
  EXPECT_EQ(InfoStem(got[0]), "coreutils");
}

TEST(DpkgParseTest, Md5sumsLines) {
  struct {
    const char* line;
    const char* md5;  // nullptr: refused
    const char* path;
  } cases[] = {
      {"7a4179e324c784b99e98fedee05260f7  bin/cat", "7a4179e324c784b99e98fedee05260f7", "bin/cat"},
      {"7A4179E324C784B99E98FEDEE05260F7 */usr/bin/x", "7A4179E324C784B99E98FEDEE05260F7",
       "usr/bin/x"},
      {"7a4179e324c784b99e98fedee05260f7  ./usr/share/a b.txt\r",
       "7a4179e324c784b99e98fedee05260f7", "usr/share/a b.txt"},
      {"7a4179e324c784b99e98fedee05260f7 bin/cat", nullptr, nullptr},   // one space
      {"7a4179e324c784b99e98fedee05260fz  bin/cat", nullptr, nullptr},  // not hex
      {"7a4179e324c784b99e98fedee05260f7  ", nullptr, nullptr},         // no path
      {"7a4179e324c784b99e98fedee05260f7  /", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto got = ParseMd5sumsLine(c.line);
    if (c.md5 == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.line;
      // Refused rows hold null expectations, which must not reach the string comparisons below.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.line;
    // Upper-case digits must come back as written, not folded to lower case.
    EXPECT_EQ(got->md5, c.md5);
    EXPECT_EQ(got->path, c.path);
  }
}

TEST(DpkgParseTest, ConffileLines) {
  EXPECT_FALSE(ParseConffileLine("/etc/only-a-path").has_value());
  EXPECT_FALSE(ParseConffileLine("").has_value());
  // The only word is a flag, so nothing is left for a path or a hash.
  EXPECT_FALSE(ParseConffileLine(" obsolete").has_value());
  // Read from the end: "obsolete" is the flag, "abc" the hash and "/etc/a" the path, with the
  // extra spaces in none of them. The hash is not held to 32 hex digits.
  auto c = ParseConffileLine(" /etc/a  abc  obsolete ");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->path, "/etc/a");
  EXPECT_EQ(c->md5, "abc");
  EXPECT_TRUE(c->obsolete);
}

TEST(DpkgParseTest, DiversionsComeInThrees) {
  auto got = ParseDiversions(
      "/usr/bin/tool\n/usr/bin/tool.real\ntool-wrapper\n"
      "/etc/a\n/etc/a.local\n:\n"
      "/usr/bin/half\n/usr/bin/half.x\n");
  // Eight lines make two full groups; the last two lines lack a third.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].from, "/usr/bin/tool");
  EXPECT_EQ(got[0].to, "/usr/bin/tool.real");
  EXPECT_EQ(got[0].by, "tool-wrapper");
  EXPECT_EQ(got[1].by, ":");
  EXPECT_TRUE(ParseDiversions("").empty());
}

}  // namespace
}  // namespace quorvik::packages::dpkg
