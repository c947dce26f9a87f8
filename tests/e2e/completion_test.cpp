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

// Each case: the command line typed so far (a trailing space starts a new
// word) and the candidates expected, one per line.
struct Case {
  const char* line;
  const char* want;
};
const Case kCases[] = {
    {"quorvik sta", "start\nstatus\n"},          {"quorvik -v base", "baseline\n"},
    {"quorvik baseline ", "show\nreset\n"},      {"quorvik baseline show f", "filesystem\n"},
    {"quorvik anomalies list --l", "--limit\n"}, {"quorvik completion z", "zsh\n"},
};

TEST(CompletionTest, Bash) {
  Sandbox sb;
  for (const Case& c : kCases) {
    std::string script = std::string(R"(source <(quorvik completion bash) || exit 9
line=')") + c.line + R"('
read -ra COMP_WORDS <<< "$line"
[[ "$line" == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
_quorvik_complete
printf '%s\n' "${COMPREPLY[@]}")";
    testutil::RunResult r = shell(sb, "/bin/bash", script);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.want) << c.line;
  }
}

TEST(CompletionTest, Zsh) {
  if (::access("/usr/bin/zsh", X_OK) != 0) GTEST_SKIP() << "zsh is not installed";
  Sandbox sb;
  for (const Case& c : kCases) {
    // compdef and compadd belong to the completion system, which is slow to
    // start and needs a terminal: stand in for both.
    std::string script = std::string(R"(compdef() { [[ $1 == _quorvik && $2 == quorvik ]] }
source <(quorvik completion zsh) || exit 9
compadd() { shift; print -l -- "$@" }
words=(${(z):-')") + c.line +
                         R"('})
[[ ')" + c.line + R"(' == *" " ]] && words+=("")
CURRENT=${#words}
_quorvik)";
    testutil::RunResult r = shell(sb, "/usr/bin/zsh", script);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.want) << c.line;
  }
}

TEST(CompletionTest, Fish) {
  if (::access("/usr/bin/fish", X_OK) != 0) GTEST_SKIP() << "fish is not installed";
  Sandbox sb;
  for (const Case& c : kCases) {
    std::string script =
        std::string("quorvik completion fish | source; complete -C'") + c.line + "'";
    testutil::RunResult r = shell(sb, "/usr/bin/fish", script);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // fish sorts the candidates itself.
    std::string want = c.want;
    if (std::string(c.line) == "quorvik baseline ") want = "reset\nshow\n";
    EXPECT_EQ(r.out, want) << c.line;
  }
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
