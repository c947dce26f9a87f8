// Parsers of the package manager's database files (Debian's dpkg): the
// status file, the diversions file and the per-package MD5 lists. Pure
// functions over text, safe from any thread; reading the files is the
// package view's business (packages/dpkg.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik::packages::dpkg {

// One " /etc/x <md5> [flags]" line of a package's "Conffiles" field.
struct Conffile {
  std::string path;       // absolute, as recorded
  std::string md5;        // the recorded hash text ("newconffile" before configuration)
  bool obsolete = false;  // flagged "obsolete" or "remove-on-upgrade": no longer shipped
};

// The fields of one package's stanza that the view needs.
struct StatusEntry {
  std::string package;
  std::string version;
  std::string architecture;
  bool multi_arch_same = false;  // info files are then named "<package>:<arch>.*"
  std::string state;             // third word of "Status" ("installed", "config-files", ...)
  std::vector<Conffile> conffiles;
};

// The status file read a line at a time (without line ends), so the file
// need not be held whole. Finish gives what ParseStatus gives.
class StatusParser {
 public:
  void Line(std::string_view line);
  std::vector<StatusEntry> Finish();

 private:
  void flush();
  StatusEntry cur_;
  bool in_conffiles_ = false;
  std::vector<StatusEntry> out_;
};

// The stanzas of a status file, in file order. Fields are matched without
// regard to case; unknown fields, continuation lines of other fields and
// stanzas without a "Package" field are skipped. Never fails: a line that
// makes no sense is ignored.
std::vector<StatusEntry> ParseStatus(std::string_view text);

// Parses one conffile line (without its leading space). The hash is the
// last word once the trailing flag words are taken off, so a path may hold
// spaces. nullopt for a line without a path and a hash.
std::optional<Conffile> ParseConffileLine(std::string_view line);

// One diversion: the file `from` of any package other than `by` is
// installed as `to`. `by` is ":" for a diversion made by the administrator.
struct Diversion {
  std::string from;
  std::string to;
  std::string by;
};

// The diversions file: three lines per diversion. A trailing incomplete
// group is dropped.
std::vector<Diversion> ParseDiversions(std::string_view text);

// One line of an MD5 list: "<32 hex digits>  <path>" (or " *" before the
// path). `path` is relative to "/" as recorded (any leading "/" or "./"
// taken off); both views point into `line`. nullopt for anything else.
struct Md5sumsLine {
  std::string_view md5;
  std::string_view path;
};
std::optional<Md5sumsLine> ParseMd5sumsLine(std::string_view line);

// The stem of the package's files in the info directory: "<package>:<arch>"
// for a Multi-Arch "same" package, "<package>" otherwise.
std::string InfoStem(const StatusEntry& e);

}  // namespace quorvik::packages::dpkg
