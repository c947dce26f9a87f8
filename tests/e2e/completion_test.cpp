// The completion scripts, loaded into real shells: each must offer the
// commands, flags and collector names of the binary.
#include <gtest/gtest.h>
#include <unistd.h>

#include "e2e/quorvik_run.h"

namespace quorvik::e2e {
namespace {

std::string binDir() {
  std::string b = QUORVIK_BINARY;
  return b.substr(0, b.rfind('/'));
}

testutil::RunResult shell(const Sandbox& sb, const std::string& sh, const std::string& script) {
  testutil::RunOptions opts;
  opts.env = sb.Env();
  opts.env["PATH"] = binDir() + ":/usr/bin:/bin";
  opts.cwd = sb.dir.path();
  return testutil::Run({sh, "-c", script}, opts);
}

// The command lines typed so far (a trailing space starts a new word) and
// the candidates expected, one line per case: "<line>|<candidates>".
const char* const kLines[] = {
    "quorvik sta",
    "quorvik -v base",
    "quorvik baseline ",
    "quorvik baseline show f",
    "quorvik anomalies list --l",
    "quorvik anomalies ",
    "quorvik anomalies list --s",
    "quorvik anomalies list --severity ",
    "quorvik anomalies list --type new_u",
    "quorvik anomalies accept --all --collector n",
    "quorvik status --j",
    "quorvik completion z",
};
const char kWant[] =
    "quorvik sta|start status\n"
    "quorvik -v base|baseline\n"
    "quorvik baseline |show reset\n"
    "quorvik baseline show f|filesystem\n"
    "quorvik anomalies list --l|--limit\n"
    "quorvik anomalies |list accept\n"
    "quorvik anomalies list --s|--severity --since\n"
    "quorvik anomalies list --severity |medium high critical\n"
    "quorvik anomalies list --type new_u|new_user\n"
    "quorvik anomalies accept --all --collector n|network\n"
    "quorvik status --j|--json\n"
    "quorvik completion z|zsh\n";

// The lines as a shell array literal; they hold no quote characters.
std::string lineList() {
  std::string out;
  for (const char* l : kLines) out += std::string(" '") + l + "'";
  return out;
}

TEST(CompletionTest, Bash) {
  Sandbox sb;
  std::string script = "source <(quorvik completion bash) || exit 9\nfor line in" + lineList() +
                       R"(; do
  read -ra COMP_WORDS <<< "$line"
  [[ "$line" == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
  _quorvik_complete
  echo "$line|${COMPREPLY[*]}"
done)";
  testutil::RunResult r = shell(sb, "/bin/bash", script);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kWant);
}

TEST(CompletionTest, Zsh) {
  if (::access("/usr/bin/zsh", X_OK) != 0) GTEST_SKIP() << "zsh is not installed";
  Sandbox sb;
  // compdef and compadd belong to the completion system, which is slow to
  // start and needs a terminal: stand in for both.
  std::string script = R"(compdef() { [[ $1 == _quorvik && $2 == quorvik ]] }
source <(quorvik completion zsh) || exit 9
compadd() { shift; got+=("$@") }
for line in)" + lineList() +
                       R"(; do
  words=(${(z)line})
  [[ "$line" == *" " ]] && words+=("")
  CURRENT=${#words}
  got=()
  _quorvik
  echo "$line|${got[*]}"
done)";
  testutil::RunResult r = shell(sb, "/usr/bin/zsh", script);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kWant);
}

TEST(CompletionTest, Fish) {
  if (::access("/usr/bin/fish", X_OK) != 0) GTEST_SKIP() << "fish is not installed";
  Sandbox sb;
  std::string script = "quorvik completion fish | source\nfor line in" + lineList() +
                       "\n  echo \"$line|\"(string join -- ' ' (complete -C\"$line\"))\nend";
  testutil::RunResult r = shell(sb, "/usr/bin/fish", script);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // fish sorts the candidates itself.
  std::string want = kWant;
  want.replace(want.find("show reset"), 10, "reset show");
  want.replace(want.find("|list accept"), 12, "|accept list");
  want.replace(want.find("medium high critical"), 20, "critical high medium");
  EXPECT_EQ(r.out, want);
}

TEST(CompletionTest, EveryShellHasAScript) {
  Sandbox sb;
  for (const char* sh : {"bash", "zsh", "fish", "powershell"}) {
    testutil::RunResult r = sb.Run({"completion", sh});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("__complete"), std::string::npos) << sh;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace quorvik::e2e
