// The command line as an operator meets it: help, version, the failure
// report on standard error and the exit status.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/quorvik_run.h"

namespace quorvik::e2e {
namespace {

// Compared with the output byte for byte, so a new command, a new flag or a change of column width
// has to be made here too.
const char kRootHelp[] =
    "quorvik learns what's normal on your server and detects anomalies.\n"
    "\n"
    "Usage:\n"
    "  quorvik [command]\n"
    "\n"
    "Available Commands:\n"
    "  version     Show version information\n"
    "  init        Initialize quorvik by reading kavrin agent credentials\n"
    "  start       Start quorvik (learning or monitoring mode)\n"
    "  status      Show current mode, baseline stats, and anomaly counts\n"
    "  baseline    View or manage baseline data\n"
    "  anomalies   View detected anomalies\n"
    "  install     Install quorvik as a systemd service\n"
    "  uninstall   Remove quorvik systemd service\n"
    "  completion  Print shell completion scripts\n"
    "  help        Help about any command\n"
    "\n"
    "Flags:\n"
    "  -h, --help      help for quorvik\n"
    "  -v, --verbose   Enable verbose output\n"
    "\n"
    "Use \"quorvik [command] --help\" for more information about a command.\n";

// Expected between the two copies of the message when baseline show gets too many arguments.
const char kShowUsage[] =
    "Usage:\n"
    "  quorvik baseline show [collector] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for show\n"
    "      --json   Print one JSON document instead of text\n"
    "\n"
    "Global Flags:\n"
    "  -v, --verbose   Enable verbose output\n";

// Five ways to ask for help, the bare call and a lone -v among them, must print the same text,
// exit with 0 and leave standard error empty.
TEST(CliTest, HelpForms) {
  Sandbox sb;
  // The first element spells out its type so that the type of the braced list can be deduced; the
  // shorter entries then convert to it.
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"--help"}, {"-h"}, {"help"}, {"-v"}}) {
    testutil::RunResult r = sb.Run(args);
    EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, kRootHelp) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, "");
  }
  // Commands that only group others print their help, and so does -h on
  // any command.
  for (std::vector<std::string> args : {std::vector<std::string>{"baseline"},
                                        {"anomalies"},
                                        {"help", "anomalies"},
                                        {"anomalies", "--help"},
                                        {"init", "-h"},
                                        {"baseline", "show", "a", "b", "--help"}}) {
    // baseline show takes at most one argument, yet with two and --help it must print its help:
    // the flag wins over the argument count.
    testutil::RunResult r = sb.Run(args);
    EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(args);
    EXPECT_NE(r.out.find("\nUsage:\n  quorvik "), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  testutil::RunResult init = sb.Run({"help", "init"});
  EXPECT_EQ(init.out.rfind("Reads the kavrin agent secret and config, then creates the quorvik "
                           "config file.\nUse --local-only to skip the kavrin secret requirement "
                           "and run without cloud sync.\n\nUsage:\n  quorvik init [flags]\n",
                           0),
            0u)
      << init.out;
  EXPECT_NE(init.out.find("      --local-only   Initialize without kavrin agent (no cloud sync)\n"),
            std::string::npos);
  testutil::RunResult list = sb.Run({"anomalies", "list", "-h"});
  EXPECT_NE(list.out.find("  -n, --limit int          Number of anomalies to show (default 20)\n"),
            std::string::npos)
      << list.out;
}

// The error appears twice: first after "Error: " with a pointer to the help of the last command
// that was recognised, then alone. So lst under anomalies leads to 'quorvik anomalies --help'.
// Close names are offered: statu is one letter short of status and two letters off start, while
// frobnicate gets no suggestion. Neither -v in front nor --help behind turns an unknown command
// into a success.
TEST(CliTest, UnknownCommands) {
  Sandbox sb;
  struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"frobnicate"},
       "Error: unknown command \"frobnicate\" for \"quorvik\"\n"
       "Run 'quorvik --help' for usage.\n"
       "unknown command \"frobnicate\" for \"quorvik\"\n"},
      {{"-v", "statu", "--help"},
       "Error: unknown command \"statu\" for \"quorvik\"\n\nDid you mean this?\n\tstart\n\tstatus\n"
       "\nRun 'quorvik --help' for usage.\n"
       "unknown command \"statu\" for \"quorvik\"\n\nDid you mean this?\n\tstart\n\tstatus\n\n"},
      {{"anomalies", "lst"},
       "Error: unknown command \"lst\" for \"quorvik anomalies\"\n\nDid you mean this?\n\tlist\n"
       "\nRun 'quorvik anomalies --help' for usage.\n"
       "unknown command \"lst\" for \"quorvik anomalies\"\n\nDid you mean this?\n\tlist\n\n"},
      {{"\x1b[2J"},
       "Error: unknown command \"\\x1b[2J\" for \"quorvik\"\n"
       "Run 'quorvik --help' for usage.\n"
       "unknown command \"\\x1b[2J\" for \"quorvik\"\n"},
  };
  for (const auto& c : cases) {
    testutil::RunResult r = sb.Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
    // An escape byte in the name must come back as the four visible characters \x1b, so that the
    // message cannot send a control sequence to the terminal.
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CliTest, ArgumentAndFlagErrors) {
  Sandbox sb;
  testutil::RunResult r = sb.Run({"baseline", "show", "process", "network"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The message stands before and after the usage text. The std::string is needed because two
  // character pointers cannot be added.
  EXPECT_EQ(r.err, std::string("Error: accepts at most 1 arg(s), received 2\n") + kShowUsage +
                       "accepts at most 1 arg(s), received 2\n");

  // Either spelling of the flag is reported as "-n, --limit". Twenty nines are a number but exceed
  // the 64-bit maximum of about 9.2e18, hence "out of range" and not "not an integer". Flags
  // belong to a command: --limit is known to anomalies list and unknown to init.
  struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"anomalies", "list", "--limit", "ten"},
       "invalid argument \"ten\" for \"-n, --limit\" flag: not an integer"},
      {{"anomalies", "list", "-n", "ten"},
       "invalid argument \"ten\" for \"-n, --limit\" flag: not an integer"},
      {{"anomalies", "list", "-n", "99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"-n, --limit\" flag: value out of range"},
      {{"anomalies", "list", "--limit"}, "flag needs an argument: --limit"},
      {{"start", "--learning-duration"}, "flag needs an argument: --learning-duration"},
      {{"status", "--bogus"}, "unknown flag: --bogus"},
      {{"version", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"init", "--limit", "5"}, "unknown flag: --limit"},
  };
  for (const auto& c : cases) {
    r = sb.Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
    // The usage text between the two copies of the message differs by command, so only the start
    // and the end of the output are compared.
    std::string want_first = std::string("Error: ") + c.message + "\nUsage:\n  quorvik ";
    EXPECT_EQ(r.err.rfind(want_first, 0), 0u) << r.err;
    std::string want_last = std::string("\n") + c.message + "\n";
    EXPECT_EQ(r.err.substr(r.err.size() - want_last.size()), want_last) << r.err;
  }
}

// Surplus words are accepted here, unlike after baseline show, and the verbose flag may stand
// before or after the command or carry a value.
TEST(CliTest, VersionAcceptsFlagsAnywhereAndIgnoresExtraWords) {
  Sandbox sb;
  // Version, commit and build time vary, so each may be any run of non-space characters. The match
  // must cover the whole output, so a second line would fail it.
  const std::regex line(R"(quorvik \S+ \(commit: \S+, built: \S+\)\n)");
  for (std::vector<std::string> args : {std::vector<std::string>{"version"},
                                        {"-v", "version"},
                                        {"version", "-v"},
                                        {"--verbose", "version", "extra", "words"},
                                        {"version", "--verbose=true"}}) {
    testutil::RunResult r = sb.Run(args);
    EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(args) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, line)) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace quorvik::e2e
