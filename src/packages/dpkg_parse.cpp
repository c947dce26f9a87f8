/*
 * Parses dpkg's text records into structured entries, leaving out malformed ones without reporting
 * an error. StatusParser takes one line at a time and builds a package entry in cur_ until a blank
 * line, or the closing Finish, moves it to out_. ParseStatus feeds whole text through that same
 * parser. The diversion and MD5 line parsers keep no state between calls.
 */
#include "packages/dpkg_parse.h"

#include <strings.h>

namespace quorvik::packages::dpkg {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (isBlank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (isBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// `want` is a field name of letters and '-': the first letter, compared
// without a call, rules out almost every other field of the same length.
bool fieldIs(std::string_view name, std::string_view want) {
  // The size test comes first, so an empty name never has its first byte read. Setting bit 0x20
  // folds the case of letters and leaves '-' as it is.
  return name.size() == want.size() && (name[0] | 0x20) == (want[0] | 0x20) &&
         ::strncasecmp(name.data(), want.data(), want.size()) == 0;
}

// The next line of `text` from `*pos` (without its line end); advances past it.
std::string_view nextLine(std::string_view text, size_t* pos) {
  size_t end = text.find('\n', *pos);
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(*pos, end - *pos);
  *pos = end < text.size() ? end + 1 : end;
  return line;
}

// The n-th (0-based) blank-separated word of `s`, or "".
std::string_view word(std::string_view s, int n) {
  size_t i = 0;
  for (int k = 0;; ++k) {
    while (i < s.size() && isBlank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isBlank(s[i])) ++i;
    // Blanks were just skipped, so an empty word means `s` ended before word n.
    if (start == i) return {};
    if (k == n) return s.substr(start, i - start);
  }
}

}  // namespace

// Takes words off the end, since the path may itself hold blanks: "/etc/a b 0123 obsolete" first
// loses the flag, then gives md5 "0123" and path "/etc/a b".
std::optional<Conffile> ParseConffileLine(std::string_view line) {
  line = trim(line);
  Conffile c;
  for (;;) {
    size_t sp = line.find_last_of(" \t");
    // A single word cannot be both path and hash; an empty value after "Conffiles:" also ends
    // here.
    if (sp == std::string_view::npos) return std::nullopt;
    std::string_view last = line.substr(sp + 1);
    if (last == "obsolete" || last == "remove-on-upgrade") {
      c.obsolete = true;
      line = trim(line.substr(0, sp));
      continue;
    }
    c.md5 = std::string(last);
    line = trim(line.substr(0, sp));
    break;
  }
  if (line.empty() || c.md5.empty()) return std::nullopt;
  c.path = std::string(line);
  return c;
}

void StatusParser::Line(std::string_view line) {
  // Only a line that starts blank can be blank throughout.
  if ((line.empty() || isBlank(line.front()) || line.front() == '\r') && trim(line).empty()) {
    flush();
    return;
  }
  if (isBlank(line.front())) {
    // A continuation line belongs to the field above it; only the conffile
    // list is wanted.
    if (in_conffiles_) {
      if (auto c = ParseConffileLine(line)) cur_.conffiles.push_back(std::move(*c));
    }
    return;
  }
  in_conffiles_ = false;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trim(line.substr(colon + 1));
  if (fieldIs(name, "Package")) {
    cur_.package = std::string(value);
  } else if (fieldIs(name, "Version")) {
    cur_.version = std::string(value);
  } else if (fieldIs(name, "Architecture")) {
    cur_.architecture = std::string(value);
  } else if (fieldIs(name, "Multi-Arch")) {
    cur_.multi_arch_same = value == "same";
  } else if (fieldIs(name, "Status")) {
    // "install ok installed" gives "installed"; with fewer than three words the state is empty.
    cur_.state = std::string(word(value, 2));
  } else if (fieldIs(name, "Conffiles")) {
    in_conffiles_ = true;
    if (auto c = ParseConffileLine(value)) cur_.conffiles.push_back(std::move(*c));
  }
}

// A stanza without a package name is dropped, which also makes repeated blank lines harmless. The
// reset keeps one stanza's fields out of the next.
void StatusParser::flush() {
  if (!cur_.package.empty()) out_.push_back(std::move(cur_));
  cur_ = StatusEntry{};
  in_conffiles_ = false;
}

std::vector<StatusEntry> StatusParser::Finish() {
  flush();
  return std::move(out_);
}

std::vector<StatusEntry> ParseStatus(std::string_view text) {
  StatusParser parser;
  size_t pos = 0;
  while (pos < text.size()) parser.Line(nextLine(text, &pos));
  return parser.Finish();
}

std::vector<Diversion> ParseDiversions(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) lines.push_back(nextLine(text, &pos));
  std::vector<Diversion> out;
  // Only whole groups of three count: 7 lines give groups at 0 and 3, and the seventh is left out.
  // A group with an empty field is skipped whole, so later groups stay aligned.
  for (size_t i = 0; i + 3 <= lines.size(); i += 3) {
    Diversion d{std::string(trim(lines[i])), std::string(trim(lines[i + 1])),
                std::string(trim(lines[i + 2]))};
    if (d.from.empty() || d.to.empty() || d.by.empty()) continue;
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<Md5sumsLine> ParseMd5sumsLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 35 || line[32] != ' ' || (line[33] != ' ' && line[33] != '*')) {
    return std::nullopt;
  }
  Md5sumsLine out;
  out.md5 = line.substr(0, 32);
  for (char c : out.md5) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  // Strips the same prefixes as ListedPath, so both give the same path for a line: "/usr/bin/x"
  // and "./usr/bin/x" become "usr/bin/x".
  std::string_view path = line.substr(34);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (path.size() >= 2 && path[0] == '.' && path[1] == '/') path.remove_prefix(2);
  if (path.empty()) return std::nullopt;
  out.path = path;
  return out;
}

std::string InfoStem(const StatusEntry& e) {
  // A multi_arch_same package "libfoo" for amd64 gives "libfoo:amd64"; without an architecture the
  // bare name is used.
  if (e.multi_arch_same && !e.architecture.empty()) return e.package + ":" + e.architecture;
  return e.package;
}

}  // namespace quorvik::packages::dpkg
