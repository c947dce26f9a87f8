/*
 * Exercises the command tree mostly through RunTree: a small fixture tree binds its flags to its
 * own fields, each run writes to temporary files, and the tests compare the fields and the
 * captured text afterwards. Flag syntax and flag errors are tables of command lines with their
 * expected results. Suggestions and CompleteWords are called directly, since they return plain
 * lists. The last test goes through Execute instead and captures the process's standard output.
 */
#include "cli/command.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "cli/root.h"

namespace quorvik::cli {
namespace {

// The stream was just written, so its position is at the end; rewinding is also what C requires
// between writing and reading the same stream.
std::string drain(std::FILE* f) {
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// A tree shaped like quorvik's: a persistent -v, a group, a leaf with an
// integer flag and a leaf with a string flag and an argument limit.
struct Tree {
  Command root{"tool", "Short", "Long text."};
  bool verbose = false;
  int64_t limit = 20;
  std::string name;
  bool ran = false;
  std::vector<std::string> args;
  std::string out, err;

  Tree() {
    root.AddPersistentFlag(BoolFlag("verbose", 'v', &verbose, "Verbose"));
    Command* group = root.AddCommand(std::make_unique<Command>("group", "A group"));
    Command* list = group->AddCommand(std::make_unique<Command>("list", "List"));
    list->AddFlag(Int64Flag("limit", 'n', &limit, "How many"));
    // The handler only records that it ran and with which arguments, which lets a test tell a real
    // run from a printed help text.
    list->run = [this](const std::vector<std::string>& a) {
      ran = true;
      args = a;
      return Status();
    };
    Command* show = root.AddCommand(std::make_unique<Command>("show [x]", "Show"));
    show->AddFlag(StringFlag("name", 0, &name, "Name"));
    show->max_args = 1;
    // The copied handler captures the same `this`, so `ran` and `args` report on either leaf.
    show->run = list->run;
  }

  // Besides running the words, this checks on every failure that `err` starts with the very
  // message RunTree returned, for flag errors and unknown commands alike.
  bool Run(std::vector<std::string> words) {
    std::FILE* o = std::tmpfile();
    std::FILE* e = std::tmpfile();
    RunOutcome r = RunTree(root, words, o, e);
    out = drain(o);
    err = drain(e);
    std::fclose(o);
    std::fclose(e);
    if (!r.ok) {
      EXPECT_EQ(err.find("Error: " + r.message + "\n"), 0u) << err;
    }
    return r.ok;
  }
};

TEST(CommandTest, FlagForms) {
  // `limit` stays 20 wherever no flag sets it. In {"group", "-v", "list"} the inherited boolean
  // swallows nothing, so "list" is still found as a command; after "--", "-n" and "9" arrive as
  // arguments.
  struct {
    std::vector<std::string> words;
    bool verbose;
    int64_t limit;
    std::vector<std::string> args;
  } cases[] = {
      {{"group", "list"}, false, 20, {}},
      {{"-v", "group", "list"}, true, 20, {}},
      {{"group", "-v", "list"}, true, 20, {}},
      {{"group", "list", "--verbose"}, true, 20, {}},
      {{"group", "list", "--verbose=false"}, false, 20, {}},
      {{"group", "list", "-n", "5"}, false, 5, {}},
      {{"group", "list", "--limit", "5"}, false, 5, {}},
      {{"group", "list", "--limit=5"}, false, 5, {}},
      {{"group", "list", "-n5"}, false, 5, {}},
      {{"group", "list", "-vn", "7"}, true, 7, {}},
      {{"group", "list", "-n", "-3"}, false, -3, {}},
      {{"group", "list", "a", "-n", "+4", "b"}, false, 4, {"a", "b"}},
      {{"group", "list", "--", "-n", "9"}, false, 20, {"-n", "9"}},
      {{"group", "list", "-"}, false, 20, {"-"}},
  };
  for (const auto& c : cases) {
    // A new tree for each case, since parsed values would otherwise carry over into the next one.
    Tree t;
    ASSERT_TRUE(t.Run(c.words)) << t.err;
    // Success alone proves little: RunTree also returns ok after printing help without calling the
    // handler.
    EXPECT_TRUE(t.ran);
    EXPECT_EQ(t.verbose, c.verbose) << ::testing::PrintToString(c.words);
    EXPECT_EQ(t.limit, c.limit) << ::testing::PrintToString(c.words);
    EXPECT_EQ(t.args, c.args) << ::testing::PrintToString(c.words);
  }
}

TEST(CommandTest, FlagErrors) {
  // 9223372036854775808 is one more than an int64_t holds, so it must be told apart from text that
  // is no number. In the "-v=maybe" case the flag stands before "show", yet it is parsed only
  // after the command has been selected.
  struct {
    std::vector<std::string> words;
    const char* message;
  } cases[] = {
      {{"group", "list", "-n", "x"},
       "invalid argument \"x\" for \"-n, --limit\" flag: not an integer"},
      {{"group", "list", "--limit=1.5"},
       "invalid argument \"1.5\" for \"-n, --limit\" flag: not an integer"},
      {{"group", "list", "-n", "9223372036854775808"},
       "invalid argument \"9223372036854775808\" for \"-n, --limit\" flag: value out of range"},
      {{"group", "list", "-n", ""},
       "invalid argument \"\" for \"-n, --limit\" flag: not an integer"},
      {{"group", "list", "--limit"}, "flag needs an argument: --limit"},
      {{"group", "list", "-n"}, "flag needs an argument: 'n' in -n"},
      {{"group", "list", "--nope"}, "unknown flag: --nope"},
      {{"group", "list", "-vx"}, "unknown shorthand flag: 'x' in -vx"},
      {{"show", "--name"}, "flag needs an argument: --name"},
      {{"show", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"-v=maybe", "show"},
       "invalid argument \"maybe\" for \"-v, --verbose\" flag: not a boolean"},
  };
  for (const auto& c : cases) {
    Tree t;
    EXPECT_FALSE(t.Run(c.words)) << ::testing::PrintToString(c.words);
    EXPECT_FALSE(t.ran);
    // Only the first line is compared here; the check below then looks for the usage text that has
    // to follow it.
    EXPECT_EQ(t.err.substr(0, t.err.find('\n')), std::string("Error: ") + c.message);
    EXPECT_NE(t.err.find("\nUsage:\n  tool "), std::string::npos) << t.err;
  }
}

TEST(CommandTest, HelpAndGroups) {
  Tree t;
  ASSERT_TRUE(t.Run({"group", "list", "a", "b", "--help"}));
  EXPECT_FALSE(t.ran);
  EXPECT_EQ(t.out,
            "List\n\nUsage:\n  tool group list [flags]\n\nFlags:\n"
            "  -h, --help        help for list\n"
            "  -n, --limit int   How many (default 20)\n\n"
            "Global Flags:\n  -v, --verbose   Verbose\n");
  Tree g;
  ASSERT_TRUE(g.Run({"group"}));
  // Compares only the beginning, so the flag sections after the command list may change without
  // breaking this test.
  EXPECT_EQ(g.out.rfind("A group\n\nUsage:\n  tool group [command]\n\nAvailable Commands:\n"
                        "  list        List\n",
                        0),
            0u)
      << g.out;
  // "lst" is one insertion away from "list", close enough to be suggested.
  Tree u;
  EXPECT_FALSE(u.Run({"group", "lst"}));
  EXPECT_EQ(u.err,
            "Error: unknown command \"lst\" for \"tool group\"\n\nDid you mean this?\n\tlist\n\n"
            "Run 'tool group --help' for usage.\n");
}

TEST(CommandTest, Suggestions) {
  Command root("quorvik", "s");
  for (const char* n : {"version", "init", "start", "status", "baseline", "help"}) {
    root.AddCommand(std::make_unique<Command>(n, "x"));
  }
  // "status" is one edit away from "statu" and "start" two, which is still within the limit. For
  // "STATUS" below, "start" is three edits away and drops out.
  EXPECT_EQ(Suggestions(root, "statu"), (std::vector<std::string>{"start", "status"}));
  EXPECT_EQ(Suggestions(root, "STATUS"), (std::vector<std::string>{"status"}));
  EXPECT_EQ(Suggestions(root, "base"), (std::vector<std::string>{"baseline"}));
  // "hepl" is two edits from "help", so this shows that "help" is left out by name and not by
  // distance.
  EXPECT_EQ(Suggestions(root, "hepl"), std::vector<std::string>{});
  EXPECT_EQ(Suggestions(root, "frobnicate"), std::vector<std::string>{});
}

TEST(CommandTest, CompletionWords) {
  Tree t;
  using V = std::vector<std::string>;
  EXPECT_EQ(CompleteWords(t.root, {""}), (V{"group", "show"}));
  EXPECT_EQ(CompleteWords(t.root, {"-v", "gr"}), (V{"group"}));
  // As the last word, "--" is a partial flag name and not the end of the flags. The command's own
  // flags come first, then the inherited ones.
  EXPECT_EQ(CompleteWords(t.root, {"group", "list", "--"}), (V{"--help", "--limit", "--verbose"}));
  // The empty word is the value of -n, which has no candidates, so the list is empty.
  EXPECT_EQ(CompleteWords(t.root, {"group", "list", "-n", ""}), V{});
}

TEST(RootTest, VersionDefaultsWhenTheBuildSetsNone) {
  char arg0[] = "quorvik";
  char arg1[] = "version";
  // Execute prints to the process's own stdout, so the temporary files used above cannot catch its
  // output.
  char* argv[] = {arg0, arg1, nullptr};
  ::testing::internal::CaptureStdout();
  int rc = Execute(2, argv);
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "quorvik dev (commit: unknown, built: unknown)\n");
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace quorvik::cli
