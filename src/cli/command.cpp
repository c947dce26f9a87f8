/*
 * Holds a tree of commands with their flags and builds the usage and help texts from it. A parent
 * owns its children, and each child points back to its parent; command paths and inherited flags
 * are found by walking up those links. Flags point at variables owned by the caller, whose values
 * at the time of adding become the defaults shown in help. Lookups and help share the same local
 * and inherited flag lists, so a flag that can be found is also one that is listed.
 */
#include "cli/command.h"

#include <algorithm>
#include <charconv>

#include "util/text.h"

namespace quorvik::cli {

namespace {

Flag makeFlag(std::string name, char shorthand, FlagKind kind, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.kind = kind;
  f.usage = std::move(usage);
  return f;
}

// Zero values give an empty text, which flagLines takes as no default to show: 0, false and ""
// print nothing, while 50 prints "(default 50)".
std::string defaultText(const Flag& f) {
  switch (f.kind) {
    case FlagKind::kBool:
      return *f.bool_value ? "true" : "";
    case FlagKind::kString:
      return f.string_value->empty() ? "" : util::Quote(*f.string_value);
    case FlagKind::kInt64:
      return *f.int_value == 0 ? "" : std::to_string(*f.int_value);
  }
  return "";
}

// The flag lines of a help text, values aligned one column past the
// longest "-x, --name type" part.
std::string flagLines(const std::vector<const Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const Flag* f : flags) {
    // Without a shorthand, six spaces fill the width of "  -x, ", so the long names line up.
    std::string left =
        f->shorthand ? std::string("  -") + f->shorthand + ", --" + f->name : "      --" + f->name;
    if (f->kind == FlagKind::kString) left += " string";
    if (f->kind == FlagKind::kInt64) left += " int";
    std::string right = f->usage;
    if (!f->default_text.empty()) right += " (default " + f->default_text + ")";
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (auto& [left, right] : rows) {
    // The longest left part gets three spaces and shorter ones more. With "      --limit int" (17
    // characters) as the longest, "  -h, --help" (12) is followed by 17 - 12 + 3 = 8.
    out += left + std::string(width - left.size() + 3, ' ') + right + "\n";
  }
  return out;
}

}  // namespace

// The flag keeps only the pointer, so the variable must outlive the command. It must hold its
// default before the flag is added, because that is when the default text is read.
Flag BoolFlag(std::string name, char shorthand, bool* value, std::string usage) {
  Flag f = makeFlag(std::move(name), shorthand, FlagKind::kBool, std::move(usage));
  f.bool_value = value;
  return f;
}

Flag StringFlag(std::string name, char shorthand, std::string* value, std::string usage) {
  Flag f = makeFlag(std::move(name), shorthand, FlagKind::kString, std::move(usage));
  f.string_value = value;
  return f;
}

Flag Int64Flag(std::string name, char shorthand, int64_t* value, std::string usage) {
  Flag f = makeFlag(std::move(name), shorthand, FlagKind::kInt64, std::move(usage));
  f.int_value = value;
  return f;
}

Command::Command(std::string use_text, std::string short_line, std::string long_lines)
    : use(std::move(use_text)),
      short_text(std::move(short_line)),
      long_text(std::move(long_lines)) {
  // The flag points into this same object, so a command must stay at its address once built; the
  // tree holds children by unique_ptr. Name() can be used here because use is already initialised.
  help_flag_ = BoolFlag("help", 'h', &help_value_, "help for " + Name());
}

// Takes ownership. The returned pointer stays valid as more children are added, since only the
// unique_ptr moves, not the command.
Command* Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

void Command::AddFlag(Flag f) {
  f.default_text = defaultText(f);
  flags_.push_back(std::move(f));
}

// Such a flag counts as local here and as inherited in every command below.
void Command::AddPersistentFlag(Flag f) {
  f.default_text = defaultText(f);
  persistent_.push_back(std::move(f));
}

// With no space in use, find returns npos and the whole text is the name; "show [name]" gives
// "show".
std::string Command::Name() const { return use.substr(0, use.find(' ')); }

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
  return line + " [flags]";
}

// Matches the exact name among direct children. Hidden commands are found too: hiding affects only
// listings and suggestions.
Command* Command::FindChild(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

bool Command::HasVisibleChildren() const {
  return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return !c->hidden; });
}

// Local flags are searched first, so a command's own flag hides an inherited one of the same name.
const Flag* Command::LookupLong(std::string_view name) const {
  for (const Flag* f : LocalFlags()) {
    if (f->name == name) return f;
  }
  for (const Flag* f : InheritedFlags()) {
    if (f->name == name) return f;
  }
  return nullptr;
}

// Pass a real letter: zero marks a flag without a shorthand and would match one of those.
const Flag* Command::LookupShort(char c) const {
  for (const Flag* f : LocalFlags()) {
    if (f->shorthand == c) return f;
  }
  for (const Flag* f : InheritedFlags()) {
    if (f->shorthand == c) return f;
  }
  return nullptr;
}

// The pointers lead into this command's own members, so use them only while it lives and after its
// flags have been added. Sorting makes help independent of the order of adding.
std::vector<const Flag*> Command::LocalFlags() const {
  std::vector<const Flag*> out;
  for (const Flag& f : flags_) out.push_back(&f);
  for (const Flag& f : persistent_) out.push_back(&f);
  out.push_back(&help_flag_);
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

std::vector<const Flag*> Command::InheritedFlags() const {
  std::vector<const Flag*> out;
  // Starts at the parent, so the command's own persistent flags are not listed twice in its help.
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const Flag& f : c->persistent_) out.push_back(&f);
  }
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

std::string Command::UsageText() const {
  std::string out = "Usage:\n";
  // A command that only groups others has no run and shows just the "[command]" line.
  if (run) out += "  " + UseLine() + "\n";
  if (HasVisibleChildren()) out += "  " + CommandPath() + " [command]\n";
  if (HasVisibleChildren()) {
    // The name column is at least 11 wide and grows with the longest visible name; "show" is then
    // followed by 11 - 4 + 1 = 8 spaces.
    size_t pad = 11;
    for (const auto& c : children_) {
      if (!c->hidden) pad = std::max(pad, c->Name().size());
    }
    out += "\nAvailable Commands:\n";
    for (const auto& c : children_) {
      if (c->hidden) continue;
      std::string name = c->Name();
      out += "  " + name + std::string(pad - name.size() + 1, ' ') + c->short_text + "\n";
    }
  }
  out += "\nFlags:\n" + flagLines(LocalFlags());
  std::vector<const Flag*> inherited = InheritedFlags();
  if (!inherited.empty()) out += "\nGlobal Flags:\n" + flagLines(inherited);
  if (HasVisibleChildren()) {
    out +=
        "\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

std::string Command::HelpText() const {
  const std::string& text = long_text.empty() ? short_text : long_text;
  return text + "\n\n" + UsageText();
}

// Offers visible children close to a mistyped word, ignoring case and keeping the order they were
// added. A name qualifies within two edits ("rest" for "reset" is one) or when it begins with the
// word, so "ano" finds "anomalies". An empty word is a prefix of every name.
std::vector<std::string> Suggestions(const Command& cmd, std::string_view word) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  // Edit distance kept in a single row: before step i, row[j] is the cost of turning the first i -
  // 1 letters of a into the first j of b. Swapped letters count as two edits, so "shwo" to "show"
  // is 2.
  auto distance = [](const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
      size_t diag = row[0];
      row[0] = i;
      for (size_t j = 1; j <= b.size(); ++j) {
        // Saved before it is overwritten, because it is the diagonal value for the next column.
        size_t up = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
        diag = up;
      }
    }
    return row[b.size()];
  };
  std::string w = lower(word);
  std::vector<std::string> out;
  for (const auto& c : cmd.children()) {
    std::string name = c->Name();
    if (c->hidden || name == "help") continue;
    std::string n = lower(name);
    if (distance(w, n) <= 2 || n.rfind(w, 0) == 0) out.push_back(name);
  }
  return out;
}

}  // namespace quorvik::cli
