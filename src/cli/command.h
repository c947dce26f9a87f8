// A small command tree: nested sub-commands, long and short flags, flags
// inherited by every sub-command, generated help and usage texts, the
// failure report, and the word lists behind shell completion. Used on the
// main thread only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace quorvik::cli {

enum class FlagKind { kBool, kString, kInt64 };

// A flag bound to a variable owned by the caller; parsing writes the value
// there. The variable's value when the flag is added is its default.
struct Flag {
  std::string name;    // long name, without "--"
  char shorthand = 0;  // 0: none
  FlagKind kind = FlagKind::kBool;
  std::string usage;
  bool* bool_value = nullptr;
  std::string* string_value = nullptr;
  int64_t* int_value = nullptr;
  std::string default_text;         // filled by AddFlag; empty for a zero default
  std::vector<std::string> values;  // completion candidates for the value
};

Flag BoolFlag(std::string name, char shorthand, bool* value, std::string usage);
Flag StringFlag(std::string name, char shorthand, std::string* value, std::string usage);
Flag Int64Flag(std::string name, char shorthand, int64_t* value, std::string usage);

class Command {
 public:
  // Runs the command with its positional arguments. Returns an error to
  // fail; it never prints that error itself.
  using Handler = std::function<Status(const std::vector<std::string>& args)>;

  Command(std::string use, std::string short_text, std::string long_text = "");
  // Flags and children point back into the command: it stays where it is.
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;                      // name, optionally followed by an argument hint
  std::string short_text;               // one line
  std::string long_text;                // optional
  Handler run;                          // empty: the command only groups sub-commands
  std::optional<size_t> max_args;       // more positionals fail
  std::vector<std::string> valid_args;  // completion candidates for positionals
  bool hidden = false;                  // left out of help, suggestions and completion
  bool disable_flag_parsing = false;    // every word after the command is an argument

  // Takes ownership; returns the added child.
  Command* AddCommand(std::unique_ptr<Command> child);
  void AddFlag(Flag f);            // this command only
  void AddPersistentFlag(Flag f);  // this command and every descendant

  std::string Name() const;  // first word of `use`
  std::string CommandPath() const;
  std::string UseLine() const;
  Command* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  Command* FindChild(std::string_view name) const;
  bool HasVisibleChildren() const;

  // Flags that parse on this command: its own, its persistent ones, its
  // ancestors' persistent ones, and the built-in help flag.
  const Flag* LookupLong(std::string_view name) const;
  const Flag* LookupShort(char c) const;
  // Sorted by name, the help flag included / the inherited ones.
  std::vector<const Flag*> LocalFlags() const;
  std::vector<const Flag*> InheritedFlags() const;

  // "Usage:" and what follows: sub-commands, flags, inherited flags.
  std::string UsageText() const;
  // The long text (or else the short text), a blank line, the usage.
  std::string HelpText() const;

 private:
  std::string use_line_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Flag> flags_;
  std::vector<Flag> persistent_;
  Flag help_flag_;
  bool help_value_ = false;
};

// The result of running a command line: ok, or the failure message already
// made safe for a terminal (the report on `err` has been written).
struct RunOutcome {
  bool ok = true;
  std::string message;
};

// Runs `args` (without the program name) against the tree under `root`:
// finds the command, parses its flags, prints help on `out` when asked or
// when the command has no handler, else runs the handler. On failure
// writes "Error: <message>" and the failing command's usage (or, for an
// unknown sub-command, the "Run '... --help' for usage." line) to `err`.
RunOutcome RunTree(Command& root, const std::vector<std::string>& args, std::FILE* out,
                   std::FILE* err);

// Completion candidates for the last word of `words` (which may be empty),
// given the words before it. Hidden commands are never offered.
std::vector<std::string> CompleteWords(const Command& root, const std::vector<std::string>& words);

// Names of the visible sub-commands of `cmd` close to `word`: edit distance
// at most 2, or starting with it, ignoring case; never "help".
std::vector<std::string> Suggestions(const Command& cmd, std::string_view word);

}  // namespace quorvik::cli
