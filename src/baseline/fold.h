// The five foldings: each accumulates the snapshot records of one collector,
// one at a time and oldest first, into that collector's baseline record.
// Folding cannot fail; a row that does not decode is simply not added.
// A fold holds only the distinct values seen so far, never the rows, so the
// engine can stream thousands of rows through it. One fold is used by one
// thread.
//
// Each fold notes whether anything entered it since the last TakeChanged
// (a value not seen before, a file's latest hash), so that a running fold
// is written back only when its record changed. Seed starts a fold from a
// record it finished earlier: folding more rows then gives what folding
// all of them from empty would have.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "baseline/records.h"
#include "collector/records.h"

namespace quorvik::baseline {

// Hashing for string keys that can be looked up by string_view without
// building a string first.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Executable paths and, per executable, the parents it was seen with.
// Processes without an executable path are ignored.
class ProcessFold {
 public:
  void Add(const collector::ProcessSnapshot& s);
  // Decodes one stored snapshot text straight into the fold, with the same
  // reading rules as collector::ParseProcessSnapshot. Returns false, having
  // added nothing, when the text does not decode. Reuses one parser, so
  // folding thousands of rows allocates only for new distinct paths.
  bool AddRow(std::string_view json);
  ProcessBaseline Finish() const;
  void Seed(const ProcessBaseline& b);
  // Frees the buffers kept for reading rows; the next AddRow starts afresh.
  void Trim();
  bool TakeChanged() { return std::exchange(changed_, false); }

 private:
  void add(std::string_view binary_path, std::string_view parent_path);
  uint32_t intern(std::string_view path);

  // Paths are numbered once; the relationships are pairs of numbers. All
  // of it lives in one arena that grows in large blocks: small allocations
  // for new paths scattered between the large per-row buffers would
  // fragment the heap and let the process grow with the number of rows.
  std::pmr::monotonic_buffer_resource arena_{64 * 1024};
  // Built with the arena as their allocator (parenthesised: a braced
  // pointer would become the first element of the vector of bools).
  std::pmr::unordered_map<std::string_view, uint32_t> ids_ =
      std::pmr::unordered_map<std::string_view, uint32_t>(&arena_);  // views into arena_
  std::pmr::vector<std::string_view> names_ = std::pmr::vector<std::string_view>(&arena_);
  std::pmr::vector<bool> is_binary_ = std::pmr::vector<bool>(&arena_);
  // binary id << 32 | parent id
  std::pmr::unordered_set<uint64_t> parents_ = std::pmr::unordered_set<uint64_t>(&arena_);

  using PathPair = std::pair<std::string_view, std::string_view>;  // binary, parent
  static bool collect(simdjson::dom::element root, std::vector<PathPair>* out);

  // One parsed row: its padded copy, its document and the paths in it.
  struct Slot {
    simdjson::dom::parser parser;
    std::string padded;  // reused; room for the parser's padding behind the text
    std::vector<PathPair> paths;
  };
  Slot slots_[2];
  int current_ = 0;
  bool has_previous_ = false;  // slots_[1 - current_] holds the last folded row
  bool changed_ = false;
};

// Listening port numbers, the remote addresses of outbound connections and
// the client addresses of inbound ones.
class NetworkFold {
 public:
  void Add(const collector::NetworkSnapshot& s);
  // Decodes one stored snapshot text straight into the fold, with the same
  // reading rules as collector::ParseNetworkSnapshot, without building the
  // record (a host with thousands of connections would otherwise allocate
  // thousands of entries per row). Returns false, having added nothing,
  // when the text does not decode. Reuses one parser.
  bool AddRow(std::string_view json);
  NetworkBaseline Finish() const { return b_; }
  void Seed(const NetworkBaseline& b) { b_ = b; }
  // Frees the buffers kept for reading rows.
  void Trim();
  bool TakeChanged() { return std::exchange(changed_, false); }

 private:
  void addPort(int64_t port);
  void addRemote(std::string_view ip, bool inbound);

  // The record itself: a field added to it is carried by Seed as it is.
  NetworkBaseline b_;
  bool changed_ = false;

  // One row as read: its ports and its connections' addresses (views into
  // the parser's document), kept only until the row is folded.
  struct Remote {
    std::string_view ip;
    bool inbound = false;
  };
  simdjson::dom::parser parser_;
  std::vector<int64_t> ports_;
  std::vector<Remote> remotes_;
};

// The latest SHA-256 per path; a path is volatile once it showed two
// distinct SHA-256 texts.
class FilesystemFold {
 public:
  void Add(const collector::FilesystemSnapshot& s);
  FilesystemBaseline Finish() const;
  // A path that is not volatile showed one hash only, so its first hash is
  // its latest: the record holds everything the fold needs.
  void Seed(const FilesystemBaseline& b);
  bool TakeChanged() { return std::exchange(changed_, false); }

 private:
  struct Seen {
    std::string latest;
    std::string first;  // the first distinct value; any other makes the path volatile
    bool is_volatile = false;
  };
  std::unordered_map<std::string, Seen, TextHash, std::equal_to<>> files_;
  bool changed_ = false;
};

// One key per scheduled job (cronEntryKey).
class CronFold {
 public:
  void Add(const collector::CronSnapshot& s);
  CronBaseline Finish() const { return b_; }
  void Seed(const CronBaseline& b) { b_ = b; }
  bool TakeChanged() { return std::exchange(changed_, false); }

 private:
  CronBaseline b_;
  bool changed_ = false;
};

// Account names; per user the key fingerprints and the login sources.
class UsersFold {
 public:
  void Add(const collector::UsersSnapshot& s);
  UsersBaseline Finish() const { return b_; }
  void Seed(const UsersBaseline& b) { b_ = b; }
  bool TakeChanged() { return std::exchange(changed_, false); }

 private:
  UsersBaseline b_;
  bool changed_ = false;
};

}  // namespace quorvik::baseline
