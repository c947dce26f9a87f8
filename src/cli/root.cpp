/*
 * Builds the tree of commands, runs one command line against it and turns the outcome into an exit
 * status. Execute creates the flag storage and the root, buildTree attaches commands, flags and
 * completion words, and RunTree works on the arguments and returns the outcome. Flags are bound to
 * addresses inside FlagValues, and the handler lambdas read the same fields when called, so that
 * storage has to live as long as the tree. SetVersion has to come before Execute for the version
 * command to print its texts.
 */
#include "cli/root.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "cli/command.h"
#include "cli/completion.h"
#include "cli/handlers.h"
#include "detector/anomaly.h"
#include "registry/registry.h"
#include "util/text.h"

namespace quorvik::cli {

namespace {

std::string g_version = "dev";
std::string g_commit = "unknown";
std::string g_build_date = "unknown";

constexpr const char* kProgram = "quorvik";

// Every flag value of one run, read by the handlers.
struct FlagValues {
  GlobalFlags global;
  bool local_only = false;
  StartFlags start;
  bool status_json = false;
  bool show_json = false;
  ListFlags list;
  AcceptFlags accept;
};

constexpr const char* kJsonUsage = "Print one JSON document instead of text";

std::unique_ptr<Command> command(std::string use, std::string short_text,
                                 Command::Handler run = nullptr, std::string long_text = "") {
  auto c = std::make_unique<Command>(std::move(use), std::move(short_text), std::move(long_text));
  c->run = std::move(run);
  return c;
}

// `help [command]`: the help of the command the words name.
std::unique_ptr<Command> helpCommand(Command& root) {
  // The handler keeps a reference to root, which later owns this command, so root must stay at the
  // same address once the tree is built.
  auto help = command(
      "help [command]", "Help about any command",
      [&root](const std::vector<std::string>& args) {
        Command* target = &root;
        // Each word goes one level down: help anomalies list ends at the list command, and no
        // words at all leaves the root, whose own help is printed.
        for (const std::string& word : args) {
          Command* child = target->FindChild(word);
          // A hidden command gets the same answer as an unknown one, so help does not reveal it.
          if (child == nullptr || child->hidden) {
            return Status::Error("unknown help topic " + util::Quote(word));
          }
          target = child;
        }
        std::fputs(target->HelpText().c_str(), stdout);
        return Status();
      },
      std::string("Help provides help for any command in the application.\n") + "Simply type " +
          kProgram + " help [path to command] for full details.");
  return help;
}

// `f` with completion candidates for its value.
Flag valuesFlag(Flag f, std::vector<std::string> values) {
  f.values = std::move(values);
  return f;
}

std::vector<std::string> severityNames() {
  // The two pointers span the whole array, so a severity added to kSeverities is offered here
  // without a change.
  return {detector::kSeverities, detector::kSeverities + std::size(detector::kSeverities)};
}

std::vector<std::string> collectorNames() { return registry::Names(); }

std::vector<std::string> typeNames() {
  std::vector<std::string> out;
  for (const detector::AnomalyKind& k : registry::AllKinds()) out.emplace_back(k.type);
  return out;
}

// The handlers capture g and v by reference and the flags hold addresses inside v, so v must
// outlive root. Flag values are read when a handler is called, not while the tree is built.
// AddCommand returns the added command, which is how flags and subcommands are then attached to
// it.
void buildTree(Command& root, FlagValues& v) {
  const GlobalFlags& g = v.global;
  root.AddPersistentFlag(BoolFlag("verbose", 'v', &v.global.verbose, "Enable verbose output"));

  root.AddCommand(command("version", "Show version information", [](const auto&) {
    std::printf("quorvik %s (commit: %s, built: %s)\n", g_version.c_str(), g_commit.c_str(),
                g_build_date.c_str());
    return Status();
  }));

  Command* init = root.AddCommand(command(
      "init", "Initialize quorvik by reading kavrin agent credentials",
      [&](const auto&) { return runInit(g, v.local_only); },
      "Reads the kavrin agent secret and config, then creates the quorvik config file.\n"
      "Use --local-only to skip the kavrin secret requirement and run without cloud sync."));
  init->AddFlag(
      BoolFlag("local-only", 0, &v.local_only, "Initialize without kavrin agent (no cloud sync)"));

  Command* start = root.AddCommand(command("start", "Start quorvik (learning or monitoring mode)",
                                           [&](const auto&) { return runStart(g, v.start); }));
  start->AddFlag(BoolFlag("foreground", 'f', &v.start.foreground, "Run in foreground with logs"));
  start->AddFlag(StringFlag("learning-duration", 0, &v.start.learning_duration,
                            "Override learning duration (e.g., 2m for testing)"));

  Command* status =
      root.AddCommand(command("status", "Show current mode, baseline stats, and anomaly counts",
                              [&](const auto&) { return runStatus(g, v.status_json); }));
  status->AddFlag(BoolFlag("json", 0, &v.status_json, kJsonUsage));

  Command* baseline = root.AddCommand(command("baseline", "View or manage baseline data"));
  Command* show = baseline->AddCommand(command(
      "show [collector]", "Show baseline summary or detail for a specific collector",
      [&](const std::vector<std::string>& args) { return runBaselineShow(g, args, v.show_json); }));
  show->max_args = 1;
  show->AddFlag(BoolFlag("json", 0, &v.show_json, kJsonUsage));
  show->valid_args = collectorNames();
  baseline->AddCommand(command("reset", "Reset baseline and restart learning",
                               [&](const auto&) { return runBaselineReset(g); }));

  Command* anomalies = root.AddCommand(command("anomalies", "View detected anomalies"));
  Command* list = anomalies->AddCommand(command(
      "list", "List recent anomalies", [&](const auto&) { return runAnomaliesList(g, v.list); }));
  list->AddFlag(Int64Flag("limit", 'n', &v.list.limit, "Number of anomalies to show"));
  list->AddFlag(BoolFlag("json", 0, &v.list.json, kJsonUsage));
  list->AddFlag(valuesFlag(StringFlag("severity", 0, &v.list.severity,
                                      "Show only this severity and above (medium, high, critical)"),
                           severityNames()));
  list->AddFlag(valuesFlag(
      StringFlag("collector", 0, &v.list.collector, "Show only anomalies of this collector"),
      collectorNames()));
  list->AddFlag(valuesFlag(StringFlag("type", 0, &v.list.type, "Show only anomalies of this type"),
                           typeNames()));
  // The value stays text because it has two forms; telling 24h from a time is left to what
  // runAnomaliesList does with it.
  list->AddFlag(StringFlag("since", 0, &v.list.since,
                           "Show only anomalies detected since a time: a duration back from now "
                           "(24h) or an RFC 3339 time"));

  // The ids and the --all flag are both passed on, so the choice between them is made in
  // runAnomaliesAccept, not in the tree.
  Command* accept = anomalies->AddCommand(command(
      "accept [id...]", "Accept anomalies into the baseline so they are not reported again",
      [&](const std::vector<std::string>& ids) { return runAnomaliesAccept(g, v.accept, ids); },
      "Adds what each anomaly reported (a binary path, a port, an address, a file's new hash,\n"
      "a cron job, an account, an SSH key, a login source) to its collector's stored baseline.\n"
      "The running agent honours it from its next scan. Nothing else is reset."));
  accept->AddFlag(BoolFlag("all", 0, &v.accept.all, "Accept every anomaly not accepted yet"));
  accept->AddFlag(valuesFlag(StringFlag("collector", 0, &v.accept.collector,
                                        "With --all: only this collector's anomalies"),
                             collectorNames()));
  accept->AddFlag(
      valuesFlag(StringFlag("type", 0, &v.accept.type, "With --all: only anomalies of this type"),
                 typeNames()));

  root.AddCommand(command("install", "Install quorvik as a systemd service",
                          [&](const auto&) { return runInstall(g); }));
  root.AddCommand(command("uninstall", "Remove quorvik systemd service",
                          [&](const auto&) { return runUninstall(g); }));

  root.AddCommand(NewCompletionCommand(kProgram));
  Command* help = root.AddCommand(helpCommand(root));
  // The place of this loop matters: help is already a child and can offer itself, while the
  // command added below cannot appear among the topics. A visible command added after the loop
  // would not be offered either.
  for (const auto& c : root.children()) {
    if (!c->hidden) help->valid_args.push_back(c->Name());
  }
  root.AddCommand(NewCompleteCommand(root));
}

}  // namespace

void SetVersion(std::string version, std::string commit, std::string build_date) {
  g_version = std::move(version);
  g_commit = std::move(commit);
  g_build_date = std::move(build_date);
}

// The reference is to the global text itself, so a later SetVersion changes what the caller sees
// through it.
const std::string& Version() { return g_version; }

int Execute(int argc, char** argv) {
  // Declared before root and so destroyed after it, which keeps the addresses held by the tree
  // valid for its whole life.
  FlagValues values;
  Command root(kProgram, "Server behavior analysis \u2014 baseline learning and anomaly detection",
               "quorvik learns what's normal on your server and detects anomalies.");
  buildTree(root, values);
  // Drops the program name: quorvik status --json leaves the two words status and --json. With
  // argc 0 there is no name to drop, and the range is empty instead of starting past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  RunOutcome outcome = RunTree(root, args, stdout, stderr);
  if (!outcome.ok) {
    // Standard output may still be buffered; flushing it first keeps earlier output ahead of the
    // failure report when both go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", outcome.message.c_str());
    return 1;
  }
  return 0;
}

}  // namespace quorvik::cli
