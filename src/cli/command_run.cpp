// Running a command line against the tree, and the completion word lists.
#include <charconv>

#include "cli/command.h"
#include "util/text.h"

namespace quorvik::cli {

namespace {

// A lone "-" and an empty word are positionals. "--" passes this test, so each caller has to check
// for it separately.
bool isFlagWord(const std::string& a) { return a.size() > 1 && a[0] == '-'; }

// Whether flag word `a` on `cmd` swallows the next word as its value. A
// flag `cmd` does not know swallows nothing: the parse of the command's
// own flags reports it.
bool takesNextWord(const Command& cmd, const std::string& a) {
  if (a.rfind("--", 0) == 0) {
    if (a.find('=') != std::string::npos) return false;
    const Flag* f = cmd.LookupLong(std::string_view(a).substr(2));
    return f != nullptr && f->kind != FlagKind::kBool;
  }
  // In a bundle, booleans are stepped over until a flag that needs a value turns up, and that flag
  // takes the next word only as the last letter: "-vn" swallows it, while "-n5" already holds its
  // value.
  for (size_t k = 1; k < a.size(); ++k) {
    const Flag* f = cmd.LookupShort(a[k]);
    if (f == nullptr) return false;
    if (f->kind != FlagKind::kBool) return k + 1 == a.size();
  }
  return false;
}

// The command the words select, and the words left for its flag parser
// (the command words removed). `first_arg` is the first positional word.
struct Selection {
  Command* cmd;
  std::vector<std::string> rest;
  std::optional<std::string> first_arg;
};

// Descends the tree while positionals name children of the command reached so far, and judges
// flags by that command. All but the matched command names goes into `rest` in its original order,
// "--" included, because parseFlags needs it to stop at the same place.
Selection selectCommand(Command& root, const std::vector<std::string>& args) {
  Selection sel{&root, {}, std::nullopt};
  bool after_dashes = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!after_dashes && a == "--") {
      after_dashes = true;
      sel.rest.push_back(a);
      continue;
    }
    if (!after_dashes && isFlagWord(a)) {
      sel.rest.push_back(a);
      // The value is copied unexamined, so one that equals a sub-command's name, or "--", does not
      // change the selection. parseFlags consumes the next word by the same rule; the two must
      // stay in step.
      if (takesNextWord(*sel.cmd, a) && i + 1 < args.size()) sel.rest.push_back(args[++i]);
      continue;
    }
    // The first positional that names no child ends the descent: in "group list a list" the second
    // "list" is a plain argument.
    if (!sel.first_arg) {
      if (Command* child = sel.cmd->FindChild(a); child != nullptr && !after_dashes) {
        sel.cmd = child;
        continue;
      }
      sel.first_arg = a;
    }
    sel.rest.push_back(a);
  }
  return sel;
}

std::string flagName(const Flag& f) {
  return f.shorthand ? std::string("-") + f.shorthand + ", --" + f.name : "--" + f.name;
}

// Writes through the flag's pointer only once `v` has proved valid, so on an error the caller's
// variable keeps its earlier value.
Status setValue(const Flag& f, const std::string& v) {
  auto invalid = [&](const char* why) {
    return Status::Error("invalid argument " + util::Quote(v) + " for " + util::Quote(flagName(f)) +
                         " flag: " + why);
  };
  switch (f.kind) {
    case FlagKind::kBool:
      if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
        *f.bool_value = true;
      } else if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
        *f.bool_value = false;
      } else {
        return invalid("not a boolean");
      }
      return Status();
    case FlagKind::kString:
      *f.string_value = v;
      return Status();
    case FlagKind::kInt64: {
      std::string_view digits = v;
      // std::from_chars accepts a leading "-" but no "+", so one plus is removed here: "+4" gives
      // 4.
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      int64_t n = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc::result_out_of_range) return invalid("value out of range");
      // Leftover characters fail: for "1.5" the parse stops at the dot. The last condition rejects
      // "+-4", which would read as -4 once its plus is gone.
      if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() ||
          (digits.size() > 1 && digits[0] == '-' && v[0] == '+')) {
        return invalid("not an integer");
      }
      *f.int_value = n;
      return Status();
    }
  }
  return Status();
}

// Parses the flags of `cmd` out of `words`; the other words become `args`.
Status parseFlags(const Command& cmd, const std::vector<std::string>& words,
                  std::vector<std::string>* args) {
  // Values are written as they are met: a repeated flag ends with its last value, and flags ahead
  // of a bad one stay set although the parse fails.
  bool after_dashes = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& a = words[i];
    if (after_dashes || !isFlagWord(a)) {
      args->push_back(a);
      continue;
    }
    if (a == "--") {
      after_dashes = true;
      continue;
    }
    if (a.rfind("--", 0) == 0) {
      size_t eq = a.find('=');
      std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const Flag* f = cmd.LookupLong(name);
      if (f == nullptr) return Status::Error("unknown flag: --" + name);
      // A boolean takes an explicit value only through "=": in "--verbose false" the word "false"
      // is a positional.
      if (eq != std::string::npos) {
        Status s = setValue(*f, a.substr(eq + 1));
        if (!s.ok()) return s;
      } else if (f->kind == FlagKind::kBool) {
        *f->bool_value = true;
      } else if (i + 1 < words.size()) {
        Status s = setValue(*f, words[++i]);
        if (!s.ok()) return s;
      } else {
        return Status::Error("flag needs an argument: --" + name);
      }
      continue;
    }
    // One or more shorthands: -v, -vf, -n5, -n=5, -n 5.
    for (size_t k = 1; k < a.size(); ++k) {
      const Flag* f = cmd.LookupShort(a[k]);
      if (f == nullptr) {
        return Status::Error(std::string("unknown shorthand flag: '") + a[k] + "' in " + a);
      }
      std::string inline_value = a.substr(k + 1);
      if (!inline_value.empty() && inline_value[0] == '=') inline_value.erase(0, 1);
      if (f->kind == FlagKind::kBool) {
        if (k + 1 < a.size() && a[k + 1] == '=') {
          Status s = setValue(*f, inline_value);
          if (!s.ok()) return s;
          break;
        }
        *f->bool_value = true;
        continue;
      }
      Status s;
      // Looks for characters after the letter, not for a non-empty `inline_value`: "-n=" carries
      // an explicit empty value and must not swallow the next word.
      if (k + 1 < a.size()) {
        s = setValue(*f, inline_value);
      } else if (i + 1 < words.size()) {
        s = setValue(*f, words[++i]);
      } else {
        s = Status::Error(std::string("flag needs an argument: '") + a[k] + "' in " + a);
      }
      if (!s.ok()) return s;
      break;
    }
  }
  return Status();
}

// The same escaped text is printed and returned, so the outcome's message matches the report on
// `err`.
RunOutcome failWithUsage(const Command& cmd, const Status& error, std::FILE* err) {
  std::string msg = util::EscapeControl(error.message());
  std::fprintf(err, "Error: %s\n%s", msg.c_str(), cmd.UsageText().c_str());
  return RunOutcome{false, msg};
}

}  // namespace

// The order of the steps decides which result wins: a flag error beats "--help", and "--help"
// beats the argument limit. Flag variables are not reset, so a second run on the same tree starts
// from the values the first one left.
RunOutcome RunTree(Command& root, const std::vector<std::string>& args, std::FILE* out,
                   std::FILE* err) {
  Selection sel = selectCommand(root, args);
  Command& cmd = *sel.cmd;
  // A word that names no sub-command of a command that only groups others.
  if (!cmd.children().empty() && !cmd.run && sel.first_arg) {
    // This comes ahead of flag parsing, so the unknown word is reported even when a bad flag or
    // "--help" follows it.
    std::string msg =
        "unknown command " + util::Quote(*sel.first_arg) + " for " + util::Quote(cmd.CommandPath());
    std::vector<std::string> close = Suggestions(cmd, *sel.first_arg);
    // The suggestions become part of the returned message. Their last newline plus the one in the
    // format below leave a blank line before "Run".
    if (!close.empty()) {
      msg += "\n\nDid you mean this?\n";
      for (const std::string& name : close) msg += "\t" + name + "\n";
    }
    std::fprintf(err, "Error: %s\nRun '%s --help' for usage.\n", msg.c_str(),
                 cmd.CommandPath().c_str());
    return RunOutcome{false, msg};
  }
  std::vector<std::string> positional;
  Status s;
  if (cmd.disable_flag_parsing) {
    positional = sel.rest;
  } else {
    s = parseFlags(cmd, sel.rest, &positional);
  }
  if (!s.ok()) return failWithUsage(cmd, s, err);
  if (*cmd.LookupLong("help")->bool_value) {
    std::fputs(cmd.HelpText().c_str(), out);
    return RunOutcome{};
  }
  if (cmd.max_args && positional.size() > *cmd.max_args) {
    return failWithUsage(cmd,
                         Status::Error("accepts at most " + std::to_string(*cmd.max_args) +
                                       " arg(s), received " + std::to_string(positional.size())),
                         err);
  }
  // A bare group such as "group" ends here: printing its help counts as success.
  if (!cmd.run) {
    std::fputs(cmd.HelpText().c_str(), out);
    return RunOutcome{};
  }
  // Flushing before and after the handler keeps text buffered on `out` in order with what is
  // written elsewhere, such as the error report on `err`.
  std::fflush(out);
  s = cmd.run(positional);
  std::fflush(out);
  if (!s.ok()) return failWithUsage(cmd, s, err);
  return RunOutcome{};
}

// Replays selectCommand's walk over the finished words, all but the last, to learn what the
// partial word belongs to. If the two walks disagreed, completion would offer words for a
// different command than the one RunTree picks.
std::vector<std::string> CompleteWords(const Command& root, const std::vector<std::string>& words) {
  std::string partial = words.empty() ? "" : words.back();
  const Command* cmd = &root;
  size_t positionals = 0;
  bool after_dashes = false;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& w = words[i];
    if (!after_dashes && w == "--") {
      after_dashes = true;
    } else if (!after_dashes && isFlagWord(w)) {
      if (takesNextWord(*cmd, w)) {
        // `f` cannot be null, because takesNextWord has just found it by the same lookup. In a
        // bundle such as "-vn" it matched the last letter, hence `w.back()`.
        if (i + 2 == words.size()) {  // the partial word is this flag's value
          const Flag* f = w.rfind("--", 0) == 0 ? cmd->LookupLong(std::string_view(w).substr(2))
                                                : cmd->LookupShort(w.back());
          std::vector<std::string> out;
          for (const std::string& v : f->values) {
            if (v.rfind(partial, 0) == 0) out.push_back(v);
          }
          return out;
        }
        ++i;
      }
    } else if (const Command* child = cmd->FindChild(w);
               positionals == 0 && !after_dashes && child != nullptr) {
      cmd = child;
    } else {
      ++positionals;
    }
  }
  std::vector<std::string> out;
  auto offer = [&](const std::string& candidate) {
    if (candidate.rfind(partial, 0) == 0) out.push_back(candidate);
  };
  if (!after_dashes && !partial.empty() && partial[0] == '-') {
    for (const Flag* f : cmd->LocalFlags()) offer("--" + f->name);
    for (const Flag* f : cmd->InheritedFlags()) offer("--" + f->name);
    if (partial.size() == 1) {
      for (const Flag* f : cmd->LocalFlags()) {
        if (f->shorthand) offer(std::string("-") + f->shorthand);
      }
    }
    return out;
  }
  if (positionals == 0 && cmd->HasVisibleChildren()) {
    for (const auto& c : cmd->children()) {
      if (!c->hidden) offer(c->Name());
    }
    return out;
  }
  // `positionals` counts finished words only: with a limit of 1, candidates are offered for the
  // first argument and none for a second.
  if (!cmd->max_args || positionals < *cmd->max_args) {
    for (const std::string& v : cmd->valid_args) offer(v);
  }
  return out;
}

}  // namespace quorvik::cli
